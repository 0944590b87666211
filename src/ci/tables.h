// The tables the ci commands print: runs, tasks and workflow files.
// Columns are padded to a width counted in characters, so text with
// multi-byte characters lines up; a longer value is printed whole and
// pushes the rest of its line right.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "ci/runs.h"
#include "ci/workflows.h"

namespace ci {

// Writes `text` to `out` byte for byte (NUL bytes included, unlike %s).
void WriteText(std::FILE* out, std::string_view text);

// Returns `text` followed by blanks up to `width` characters (UTF-8 code
// points; a byte that is not valid UTF-8 counts as one).
std::string PadRight(std::string_view text, std::size_t width);

// Returns `text` when it holds at most `max_bytes` bytes; otherwise its
// first `max_bytes` - 1 bytes, less any character that would be cut in
// two, followed by "…".
std::string Shorten(std::string_view text, std::size_t max_bytes);

// Writes INDEX, STATUS, REF (shortened to 14 bytes), EVENT and TITLE
// (shortened to 40 bytes) under a header and a rule of 90 "-". The status
// of a run known only from its tasks shows as "?".
void printRuns(std::FILE* out, const std::vector<workflowRun>& runs);

// Writes TASK_ID, STATUS and NAME under a header and a rule of 60 "-".
void printTaskList(std::FILE* out, const std::vector<ciTask>& tasks);

// Writes FILE and PATH under a header and a rule of 80 "-".
void printWorkflows(std::FILE* out, const std::vector<workflowFile>& files);

}  // namespace ci
