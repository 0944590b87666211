// The shared JSON reader under every record read from outside (Forgejo
// replies, relay events, operator requests, the state file): parsing,
// reading into records, and finding the first value of a stream.
#include <map>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "json_numbers.h"
#include "util/json_compact.h"
#include "util/json_read.h"
#include "util/timestamp.h"

namespace {

struct Record {
  std::string Name;
  int64_t ID = 0;
  bool Done = false;
  util::Timestamp At;
  std::vector<Record> Children;
  std::map<std::string, int64_t> Counts;
};

util::Error ReadJson(const util::JsonValue& json, Record& record) {
  return util::JsonObjectReader(json)
      .Field("name", record.Name)
      .Field("id", record.ID)
      .Field("done", record.Done)
      .Field("at", record.At)
      .Field("children", record.Children)
      .Field("counts", record.Counts)
      .Read();
}

// Touches every accessor of every value, as readers do.
void Walk(const util::JsonValue& value, int depth) {
  int64_t integer;
  switch (value.kind()) {
    case util::JsonValue::Kind::kBool:
      (void)value.boolean();
      break;
    case util::JsonValue::Kind::kInteger:
    case util::JsonValue::Kind::kNumber:
      (void)value.ToInt64(&integer);
      (void)value.number();
      break;
    case util::JsonValue::Kind::kString:
      (void)value.string();
      break;
    case util::JsonValue::Kind::kArray:
      for (size_t i = 0; i < value.array_size(); ++i) Walk(value.element(i), depth + 1);
      break;
    case util::JsonValue::Kind::kObject:
      for (size_t i = 0; i < value.member_count(); ++i) {
        (void)value.member_name(i);
        Walk(value.member(i), depth + 1);
      }
      break;
    case util::JsonValue::Kind::kNull:
      break;
  }
  FUZZ_CHECK(!value.TypeError("int64").message().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  const util::Result<util::JsonDocument> document = util::JsonDocument::Parse(text);
  // The compactor of /pending is a second, separate JSON grammar: the two
  // agree on what is JSON, but for numbers the reader cannot hold.
  const std::optional<std::string> compact = util::CompactJson(text);
  if (!(compact && fuzz::HasOutOfRangeNumber(*compact))) {
    FUZZ_CHECK(document.ok() == compact.has_value());
  }
  if (document.ok()) {
    Walk(document.value().root(), 0);
    // A stream whose whole text is one value has that value first.
    FUZZ_CHECK(util::JsonDocument::Parse(util::FirstJsonValue(text)).ok());
  } else {
    FUZZ_CHECK(!document.error().message().empty());
  }

  Record record;
  (void)util::DecodeJson(text, record);
  Record first;
  (void)util::DecodeFirstJson(text, first);
  return 0;
}
