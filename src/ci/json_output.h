// The --json documents of the ci commands: stable lower-case member names,
// run ids and run numbers apart, times in RFC 3339, null for what the
// server does not tell. The members are listed in each command's help.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ci/run_listing.h"
#include "ci/runs.h"
#include "ci/workflows.h"

namespace ci {

// {"branch":..., "pr":N (0: none), "runs":[{"id","run_number","status",
// "event","branch","title","workflow","created","url"}...]}
std::string RunsJson(const std::string& branch, int64_t pr, const runListing& listing);

// {"run_number":N, "tasks":[{"id","name","run_number","status","event",
// "branch","title","workflow","created","started"}...]}
std::string TasksJson(int64_t run_number, const std::vector<ciTask>& tasks);

// {"directory":..., "workflows":[{"name","path"}...]}
std::string WorkflowsJson(const workflowListing& listing);

}  // namespace ci
