// `dispatcher status` tables at a fixed time: every column, unknown cells,
// durations and the intent cut to the width.
#include "dispatcher/status_tables.h"

#include <cstdio>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using dispatcher::HumanDuration;

util::Timestamp At(int64_t unix_seconds) {
  util::Timestamp at;
  at.unix_seconds = unix_seconds;
  return at;
}

// Captures the printed tables as a string. With open_memstream the pointer and size are valid only
// after a flush or close, so fclose has to come before they are read, and the buffer is then the
// caller's to free. A width of 0 leaves the intents uncut.
std::string Printed(const dispatcher::dispatcherStatus& status, int64_t now, std::size_t width) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  dispatcher::printStatus(out, status, At(now), width);
  std::fclose(out);
  std::string printed(text, size);
  std::free(text);
  return printed;
}

TEST(StatusTablesTest, HumanDurations) {
  // At most two units are shown and the rest is dropped, not rounded: 190830 s is 2 days, 5 hours
  // and 30 s and prints as 2d5h. A second unit of zero is left out, and negative lengths count as
  // 0s.
  const struct {
    int64_t seconds;
    const char* text;
  } cases[] = {{0, "0s"},         {-5, "0s"},       {45, "45s"},      {60, "1m"},
               {725, "12m5s"},    {3600, "1h"},     {3725, "1h2m"},   {86399, "23h59m"},
               {86400, "1d"},     {190800, "2d5h"}, {190830, "2d5h"}, {8640000, "100d"}};
  for (const auto& c : cases) EXPECT_EQ(HumanDuration(c.seconds), c.text) << c.seconds;
}

TEST(StatusTablesTest, TablesAtAFixedTime) {
  const int64_t now = 1800000000;
  // The rows cover the unknown cells: s2 is free but still has an old time, which must not show as
  // SINCE; the third slot has neither a time nor an up state, and an escape character in its name
  // that the table must print as visible text.
  const dispatcher::dispatcherStatus status{
      .slots = {{.name = "orvane-slot-1", .url = "u1", .status = "busy", .issue = 42,
                 .repo = "ambrel/orvane", .assignedAt = At(now - 45), .up = true},
                {.name = "s2", .url = "u2", .status = "free", .issue = 0, .repo = "",
                 .assignedAt = At(now - 999), .up = false},
                {.name = "s\x1b[2J", .url = "u3", .status = "busy", .issue = 9, .repo = "a/b",
                 .assignedAt = {}, .up = std::nullopt}},
      .queue = {{.repo = "ambrel/orvane", .issue = 43, .user = "alice",
                 .intent = "one two three four five six", .queuedAt = At(now - 725)},
                {.repo = "a/b", .issue = 7, .user = "bob", .intent = "short", .queuedAt = {}}},
  };
  EXPECT_EQ(Printed(status, now, 0),
            "NAME           STATUS  ISSUE  REPO           SINCE  UP\n"
            "orvane-slot-1  busy    42     ambrel/orvane  45s    yes\n"
            "s2             free    -      -              -      no\n"
            "s\\x1b[2J       busy    9      a/b            -      -\n"
            "\n"
            "POSITION  ISSUE             USER   WAITING  INTENT\n"
            "1         ambrel/orvane#43  alice  12m5s    one two three four five six\n"
            "2         a/b#7             bob    -        short\n");
  // The intent starts at column 44: 55 columns leave 11 for it, and it
  // never gets fewer than 10.
  const std::string narrow = Printed(status, now, 55);
  // Ten characters and the ellipsis fill the 11 columns: the ellipsis is three bytes in UTF-8 but
  // counts as one column.
  EXPECT_NE(narrow.find("12m5s    one two th\xe2\x80\xa6\n2 "), std::string::npos) << narrow;
  // 20 columns end before the intent even starts, so the minimum of 10 applies: nine characters
  // and the ellipsis. The five letters of "short" fit and stay uncut.
  const std::string tiny = Printed(status, now, 20);
  EXPECT_NE(tiny.find("12m5s    one two t\xe2\x80\xa6\n2 "), std::string::npos) << tiny;
  EXPECT_NE(tiny.find("-        short\n"), std::string::npos) << tiny;

  const nlohmann::json json = nlohmann::json::parse(dispatcher::statusJson(status, At(now)));
  EXPECT_EQ(json["slots"][0]["busy_seconds"], 45);
  EXPECT_EQ(json["slots"][0]["assigned_at"], "2027-01-15T07:59:15Z");
  EXPECT_TRUE(json["slots"][1]["assigned_at"].is_null());  // free: no current work
  EXPECT_TRUE(json["slots"][2]["busy_seconds"].is_null());  // busy since a time not known
  // JSON carries the name unchanged, with the raw escape character; making it visible is left to
  // the table.
  EXPECT_EQ(json["slots"][2]["name"], "s\x1b[2J");
  EXPECT_EQ(json["queue"][0]["waiting_seconds"], 725);
  EXPECT_EQ(json["queue"][1]["position"], 2);
}

}  // namespace
