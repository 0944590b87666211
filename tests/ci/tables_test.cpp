// The tables of the ci commands, byte for byte.
#include "ci/tables.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

// What `print` writes to a FILE*.
std::string Capture(const std::function<void(std::FILE*)>& print) {
  // open_memstream allocates the buffer, and data and size are up to date only once the stream is
  // flushed or closed, so the string is made after fclose. The buffer then belongs to the caller
  // and needs free.
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&data, &size);
  print(out);
  std::fclose(out);
  std::string text(data, size);
  std::free(data);
  return text;
}

TEST(TablesTest, Runs) {
  const std::vector<ci::workflowRun> runs = {
      // A 14-byte ref and a 40-byte title are printed whole...
      {.ID = 1,
       .IndexInRepo = 862,
       .PrettyRef = "feat/abcdefghi",
       .Title = std::string(40, 'A'),
       .Status = "success",
       .Event = "push"},
      // ...one byte more and they are cut to 13 and 39 bytes and "…".
      {.ID = 2,
       .IndexInRepo = 863,
       .PrettyRef = "feat/abcdefghij",
       .Title = std::string(41, 'B'),
       .Status = "failure",
       .Event = "pull_request"},
      // Widths count characters: 14 bytes, 10 characters, 4 blanks.
      {.ID = 3,
       .IndexInRepo = -1,
       .PrettyRef = "feat/x\u00e9\u00e9\u00e9\u00e9",
       .Title = std::string(38, 'x') + "\u00e9"},
      // A cut never splits a character: the one across byte 13 (or 39) goes.
      {.ID = 4,
       .IndexInRepo = 7,
       .PrettyRef = "feat/x\u00e9\u00e9\u00e9\u00e9\u00e9",
       .Title = std::string(38, 'y') + "\u00e9\u00e9",
       .Status = "waiting-for-approval",
       .Event = "schedule"},
  };
  // Only the ref and the title are cut. A status or event wider than its column is printed whole
  // and pushes the rest of its row to the right: pull_request has 12 characters in a column of 10,
  // waiting-for-approval 20 in one of 12. An empty status still fills its column.
  EXPECT_EQ(Capture([&](std::FILE* out) { ci::printRuns(out, runs); }),
            R"(INDEX  STATUS       REF            EVENT      TITLE
------------------------------------------------------------------------------------------
862    success      feat/abcdefghi push       AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA
863    failure      feat/abcdefgh… pull_request BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB…
-1                  feat/xéééé                xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxé
7      waiting-for-approval feat/xééé…     schedule   yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy…
)");
}

TEST(TablesTest, Tasks) {
  const std::vector<ci::ciTask> tasks = {
      {.ID = 1326, .Name = "build (ubuntu) / test everything, untruncated", .Status = "success"},
      {.ID = 123456789, .Name = "lint", .Status = "cancelled-by-user"},
      {.ID = 5, .Name = "", .Status = "\u00fcber"},
  };
  // The name is the last column and is not cut. In the last row ü takes two bytes but one place,
  // so eight blanks fill the column of 12 and one more separates it from the empty name; those
  // trailing blanks are part of the expected text.
  EXPECT_EQ(Capture([&](std::FILE* out) { ci::printTaskList(out, tasks); }),
            R"(TASK_ID  STATUS       NAME
------------------------------------------------------------
1326     success      build (ubuntu) / test everything, untruncated
123456789 cancelled-by-user lint
5        über         
)");
}

TEST(TablesTest, Workflows) {
  const std::vector<ci::workflowFile> files = {
      {.Name = "ci.yml", .Path = ".forgejo/workflows/ci.yml"},
      {.Name = std::string(41, 'w') + ".yml", .Path = "p"},
  };
  // The 45-character file name overruns its column of 40 and stays whole, with one blank before
  // the path.
  EXPECT_EQ(Capture([&](std::FILE* out) { ci::printWorkflows(out, files); }),
            R"(FILE                                     PATH
--------------------------------------------------------------------------------
ci.yml                                   .forgejo/workflows/ci.yml
wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwww.yml p
)");
}

TEST(TablesTest, CellsShowControlCharactersEscaped) {
  // A title may carry terminal escape sequences or line feeds; the table
  // shows them and stays one row per entry.
  const std::vector<ci::workflowRun> runs = {
      {.ID = 1,
       .IndexInRepo = 9,
       .PrettyRef = "m\x1b]0;x\x07",
       .Title = "\x1b[2J\x1b[31mred\nforged row\u009b",
       .Status = "ok\r",
       .Event = "push\t"},
  };
  // Padding counts the escaped text: ok\r shows as four characters and gets eight blanks to reach
  // 12, plus the separator. U+009b is a control character outside ASCII and must be escaped too.
  // The raw literal holds the backslashes as printed.
  EXPECT_EQ(Capture([&](std::FILE* out) { ci::printRuns(out, runs); }),
            "INDEX  STATUS       REF            EVENT      TITLE\n" + std::string(90, '-') +
                "\n"
                R"(9      ok\r         m\x1b]0;x\a    push\t     \x1b[2J\x1b[31mred\nforged row\u009b)"
                "\n");
  const std::vector<ci::ciTask> tasks = {{.ID = 5, .Name = "a\x1b[8m", .Status = "s\n"}};
  EXPECT_EQ(Capture([&](std::FILE* out) { ci::printTaskList(out, tasks); }),
            "TASK_ID  STATUS       NAME\n" + std::string(60, '-') + "\n" +
                R"(5        s\n          a\x1b[8m)" "\n");
  const std::vector<ci::workflowFile> files = {{.Name = "c\x7f.yml", .Path = "p\x1b"}};
  // The escaped name has nine characters, so 31 blanks fill the column of 40.
  EXPECT_EQ(Capture([&](std::FILE* out) { ci::printWorkflows(out, files); }),
            "FILE                                     PATH\n" + std::string(80, '-') + "\n" +
                "c\\x7f.yml" + std::string(31, ' ') + " p\\x1b\n");
}

TEST(TablesTest, EmptyListsPrintHeaderAndRule) {
  // An empty list gets no row or notice of its own.
  EXPECT_EQ(Capture([](std::FILE* out) { ci::printRuns(out, {}); }),
            "INDEX  STATUS       REF            EVENT      TITLE\n" + std::string(90, '-') + "\n");
  EXPECT_EQ(Capture([](std::FILE* out) { ci::printTaskList(out, {}); }),
            "TASK_ID  STATUS       NAME\n" + std::string(60, '-') + "\n");
}

TEST(TablesTest, ShortenCountsBytesAndKeepsCharactersWhole) {
  const struct {
    std::string text;
    // The limit is in bytes of the original text. A text over it keeps at most max - 1 bytes, and
    // the ellipsis counts as one although it takes three in UTF-8: abcde at 4 becomes abc and the
    // ellipsis, 6 bytes.
    std::size_t max;
    std::string shortened;
  } cases[] = {
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abc\u2026"},
      {"ab\u00e9", 4, "ab\u00e9"},                        // 4 bytes: whole
      {"ab\u00e9x", 4, "ab\u2026"},                       // é would end at byte 4 > 3
      {"a\u20acb", 4, "a\u2026"},                         // a 3-byte character across the cut
      {"\xff\xfe\xfd\xfc\xfb", 4, "\xff\xfe\xfd\u2026"},  // bad bytes count one each
  };
  for (const auto& c : cases) EXPECT_EQ(ci::Shorten(c.text, c.max), c.shortened) << c.text;
}

}  // namespace
