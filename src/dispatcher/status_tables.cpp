/*
 * Renders one snapshot of the dispatcher's slots and queue, either as two text tables or as one
 * JSON object. Both forms take the current time from the caller and derive ages from it, so all
 * ages in one output refer to the same moment. For the tables, texts are escaped first, then
 * measured, then padded or shortened, because widths are right only for the text as printed.
 * Nothing is kept between calls.
 */
#include "dispatcher/status_tables.h"

#include <algorithm>

#include "util/control_escape.h"
#include "util/json_writer.h"
#include "util/text_columns.h"

namespace dispatcher {
namespace {

// Stands both for a value that is not known and for one that does not apply, such as the issue of
// a free slot.
constexpr char kUnknown[] = "-";
// An intent is never cut shorter than this, however narrow the terminal.
constexpr std::size_t kMinIntentWidth = 10;

// Whole seconds from `from` to `to`, none when `from` is unknown; never
// negative.
std::optional<int64_t> Age(const util::Timestamp& from, const util::Timestamp& to) {
  if (from.IsZero()) return std::nullopt;
  int64_t seconds = to.unix_seconds - from.unix_seconds;
  // Borrows a second when the fraction runs backwards: from 10.9 s to 12.1 s the difference of 2
  // becomes 1, the whole seconds really passed.
  if (to.nanos < from.nanos) --seconds;
  return std::max<int64_t>(seconds, 0);
}

// Rows of cells under a header, each column as wide as its widest cell,
// two blanks apart; the last column is not padded.
void WriteTable(std::FILE* out, const std::vector<std::vector<std::string>>& rows) {
  // The first row must exist and sets the number of columns; a longer row would write past
  // `widths`. Widths count characters, not bytes, so that non-ASCII text lines up.
  std::vector<std::size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], util::CharacterCount(row[i]));
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += i + 1 < row.size() ? util::PadRight(row[i], widths[i]) + "  " : row[i];
    }
    util::WriteText(out, line + "\n");
  }
}

std::string Cell(const std::string& text) { return util::EscapeControls(text); }

std::string UpCell(std::optional<bool> up) {
  if (!up) return kUnknown;
  return *up ? "yes" : "no";
}

}  // namespace

// Shows the largest unit that is not zero and, if not zero, the one right below it, cut and not
// rounded: 3725 gives "1h2m", while 86460 gives "1d" because its zero hours end the text. Negative
// input counts as 0.
std::string HumanDuration(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  struct Unit {
    int64_t seconds;
    char name;
  };
  static constexpr Unit kUnits[] = {{86400, 'd'}, {3600, 'h'}, {60, 'm'}, {1, 's'}};
  for (std::size_t i = 0; i < std::size(kUnits); ++i) {
    const int64_t count = seconds / kUnits[i].seconds;
    // Seconds are exempt from the skip, so 0 comes out as "0s".
    if (count == 0 && kUnits[i].seconds > 1) continue;
    std::string text = std::to_string(count) + kUnits[i].name;
    if (i + 1 < std::size(kUnits)) {
      const int64_t rest = seconds % kUnits[i].seconds / kUnits[i + 1].seconds;
      if (rest > 0) text += std::to_string(rest) + kUnits[i + 1].name;
    }
    return text;
  }
  return "0s";
}

void printStatus(std::FILE* out, const dispatcherStatus& status, const util::Timestamp& now,
                 std::size_t width) {
  std::vector<std::vector<std::string>> slots = {{"NAME", "STATUS", "ISSUE", "REPO", "SINCE", "UP"}};
  for (const statusSlot& slot : status.slots) {
    const bool busy = slot.status == "busy";
    // A slot that is not busy can still carry the time of its last assignment, which must not show
    // as a running age.
    const std::optional<int64_t> since = busy ? Age(slot.assignedAt, now) : std::nullopt;
    slots.push_back({Cell(slot.name), Cell(slot.status),
                     busy && slot.issue != 0 ? std::to_string(slot.issue) : kUnknown,
                     busy && !slot.repo.empty() ? Cell(slot.repo) : kUnknown,
                     since ? HumanDuration(*since) : kUnknown, UpCell(slot.up)});
  }
  WriteTable(out, slots);
  util::WriteText(out, "\n");

  std::vector<std::vector<std::string>> queue = {{"POSITION", "ISSUE", "USER", "WAITING", "INTENT"}};
  std::vector<std::string> intents;
  for (std::size_t i = 0; i < status.queue.size(); ++i) {
    const statusRequest& request = status.queue[i];
    const std::optional<int64_t> waiting = Age(request.queuedAt, now);
    // The intent cell stays empty until the widths of the other columns are known.
    queue.push_back({std::to_string(i + 1), Cell(request.repo) + "#" + std::to_string(request.issue),
                     Cell(request.user), waiting ? HumanDuration(*waiting) : kUnknown, ""});
    intents.push_back(Cell(request.intent));
  }
  // A `width` of 0 leaves the intents uncut.
  if (width > 0) {
    // Where the intent starts: the other columns at their widths.
    std::size_t start = 0;
    for (std::size_t column = 0; column + 1 < queue.front().size(); ++column) {
      std::size_t widest = 0;
      for (const auto& row : queue) widest = std::max(widest, util::CharacterCount(row[column]));
      // The 2 must match the blanks that WriteTable puts between columns.
      start += widest + 2;
    }
    // The comparison keeps the unsigned subtraction from wrapping. With width 80, a start of 50
    // leaves 30; a start of 75 leaves 5, raised to 10, so such lines may run past the width.
    const std::size_t room = std::max(width > start ? width - start : 0, kMinIntentWidth);
    for (std::string& intent : intents) intent = util::ShortenToWidth(intent, room);
  }
  // Row 0 is the header, hence the shift by one.
  for (std::size_t i = 0; i < intents.size(); ++i) queue[i + 1].back() = std::move(intents[i]);
  WriteTable(out, queue);
}

// Unlike the tables, this passes texts on without Cell, gives ages as plain seconds and writes
// null where they show a dash, except that a busy slot with issue 0 keeps the 0.
std::string statusJson(const dispatcherStatus& status, const util::Timestamp& now) {
  auto time = [](const util::Timestamp& at) {
    std::string json;
    if (at.IsZero()) return std::string("null");
    util::AppendJsonString(json, util::FormatRFC3339(at));
    return json;
  };
  auto seconds = [](std::optional<int64_t> value) {
    return value ? std::to_string(*value) : std::string("null");
  };
  std::string slots = "[";
  for (const statusSlot& slot : status.slots) {
    const bool busy = slot.status == "busy";
    util::JsonObjectWriter json;
    json.String("name", slot.name).String("url", slot.url).String("status", slot.status);
    if (busy) {
      json.Int("issue", slot.issue).String("repo", slot.repo);
    } else {
      json.Raw("issue", "null").Raw("repo", "null");
    }
    json.Raw("assigned_at", busy ? time(slot.assignedAt) : "null")
        .Raw("busy_seconds", seconds(busy ? Age(slot.assignedAt, now) : std::nullopt))
        .Raw("up", slot.up ? (*slot.up ? "true" : "false") : "null");
    // More than the opening bracket means that an object is already there.
    if (slots.size() > 1) slots += ',';
    slots += json.Finish();
  }
  std::string queue = "[";
  for (std::size_t i = 0; i < status.queue.size(); ++i) {
    const statusRequest& request = status.queue[i];
    if (i > 0) queue += ',';
    queue += util::JsonObjectWriter()
                                      .Int("position", static_cast<int64_t>(i + 1))
                                      .String("repo", request.repo)
                                      .Int("issue", request.issue)
                                      .String("user", request.user)
                                      .String("intent", request.intent)
                                      .Raw("queued_at", time(request.queuedAt))
                                      .Raw("waiting_seconds", seconds(Age(request.queuedAt, now)))
                                      .Finish();
  }
  return util::JsonObjectWriter().Raw("slots", slots + "]").Raw("queue", queue + "]").Finish() +
         "\n";
}

}  // namespace dispatcher
