// The tables the ci commands print: runs, tasks and workflow files.
// Columns are padded to a width counted in characters (util/text_columns.h),
// so text with multi-byte characters lines up; a longer value is printed
// whole and pushes the rest of its line right.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "ci/runs.h"
#include "ci/workflows.h"
#include "util/text_columns.h"

namespace ci {

// The column helpers, shared with the other tables of the program.
using util::PadRight;
using util::Shorten;
using util::WriteText;

// Writes INDEX, STATUS, REF (shortened to 14 bytes), EVENT and TITLE
// (shortened to 40 bytes) under a header and a rule of 90 "-". The status
// of a run known only from its tasks shows as "?".
void printRuns(std::FILE* out, const std::vector<workflowRun>& runs);

// Writes TASK_ID, STATUS and NAME under a header and a rule of 60 "-".
void printTaskList(std::FILE* out, const std::vector<ciTask>& tasks);

// Writes FILE and PATH under a header and a rule of 80 "-".
void printWorkflows(std::FILE* out, const std::vector<workflowFile>& files);

}  // namespace ci
