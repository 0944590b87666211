#include "ci/tables.h"

#include "util/control_escape.h"

namespace ci {
namespace {

constexpr std::size_t kMaxRefBytes = 14;
constexpr std::size_t kMaxTitleBytes = 40;

// A value from the server as a cell: its control characters escaped, so a
// title can neither break the table nor drive the terminal.
std::string Cell(std::string_view text) { return util::EscapeControls(text); }

void WriteRule(std::FILE* out, std::size_t width) {
  WriteText(out, std::string(width, '-') + "\n");
}

}  // namespace

void printRuns(std::FILE* out, const std::vector<workflowRun>& runs) {
  auto line = [out](std::string_view index, std::string_view status, std::string_view ref,
                    std::string_view event, std::string_view title) {
    WriteText(out, PadRight(index, 6) + " " + PadRight(status, 12) + " " + PadRight(ref, 14) + " " +
                       PadRight(event, 10) + " " + std::string(title) + "\n");
  };
  line("INDEX", "STATUS", "REF", "EVENT", "TITLE");
  WriteRule(out, 90);
  for (const workflowRun& run : runs) {
    // A status that the server could not give is marked, not guessed.
    line(std::to_string(run.IndexInRepo), run.FromTasks ? "?" : Cell(run.Status),
         Cell(Shorten(run.PrettyRef, kMaxRefBytes)), Cell(run.Event),
         Cell(Shorten(run.Title, kMaxTitleBytes)));
  }
}

void printTaskList(std::FILE* out, const std::vector<ciTask>& tasks) {
  auto line = [out](std::string_view id, std::string_view status, std::string_view name) {
    WriteText(out, PadRight(id, 8) + " " + PadRight(status, 12) + " " + std::string(name) + "\n");
  };
  line("TASK_ID", "STATUS", "NAME");
  WriteRule(out, 60);
  for (const ciTask& task : tasks) {
    line(std::to_string(task.ID), Cell(task.Status), Cell(task.Name));
  }
}

void printWorkflows(std::FILE* out, const std::vector<workflowFile>& files) {
  auto line = [out](std::string_view name, std::string_view path) {
    WriteText(out, PadRight(name, 40) + " " + std::string(path) + "\n");
  };
  line("FILE", "PATH");
  WriteRule(out, 80);
  for (const workflowFile& file : files) line(Cell(file.Name), Cell(file.Path));
}

}  // namespace ci
