/*
 * Builds and queries a tree of commands in which a node owns its children and points back to its
 * parent. AddCommand sets that link, and CommandPath, UseLine and Root climb it, so paths are
 * computed on demand rather than stored. Children returns a sorted list, while FindChild searches
 * in the order of addition.
 */
#include "cli/command.h"

#include <algorithm>

namespace cli {
namespace {

// Command lists are at least this wide, so short names still line up.
constexpr std::size_t kMinNamePadding = 11;

}  // namespace

ArgCheck ExactArgs(int count) {
  return [count](const std::vector<std::string>& args) {
    if (args.size() == static_cast<std::size_t>(count)) return util::Error();
    return util::Error("accepts " + std::to_string(count) +
                       " arg(s), received " + std::to_string(args.size()));
  };
}

Command::Command(CommandSpec spec) : spec_(std::move(spec)) {
  // The flag is bound to a member's address, so a Command must stay where it was constructed.
  flags_.Bool("help", 'h', &help_requested_, false, "help for " + Name());
}

Command& Command::AddCommand(CommandSpec spec) {
  // Each child has its own heap allocation, so references returned earlier stay valid when the
  // vector grows.
  children_.push_back(std::make_unique<Command>(std::move(spec)));
  children_.back()->parent_ = this;
  return *children_.back();
}

std::string Command::Name() const {
  // Without a blank, find gives npos and substr returns the whole string; "run <workflow-file>"
  // gives "run".
  const std::size_t blank = spec_.use.find(' ');
  return spec_.use.substr(0, blank);
}

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

std::string Command::UseLine() const {
  std::string line =
      parent_ == nullptr ? spec_.use : parent_->CommandPath() + " " + spec_.use;
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

Command& Command::Root() {
  Command* node = this;
  while (node->parent_ != nullptr) node = node->parent_;
  return *node;
}

const Command& Command::Root() const {
  return const_cast<Command*>(this)->Root();
}

std::vector<Command*> Command::Children() const {
  std::vector<Command*> sorted;
  for (const auto& child : children_) sorted.push_back(child.get());
  // Stable, so children with equal names keep the order they were added in.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Command* a, const Command* b) {
                     return a->Name() < b->Name();
                   });
  return sorted;
}

Command* Command::FindChild(std::string_view name) const {
  for (const auto& child : children_) {
    if (child->Name() == name) return child.get();
  }
  return nullptr;
}

bool Command::IsAvailable() const {
  if (hidden_ || is_help_command_) return false;
  return Runnable() || HasAvailableChildren();
}

bool Command::HasAvailableChildren() const {
  return std::any_of(children_.begin(), children_.end(),
                     [](const auto& child) { return child->IsAvailable(); });
}

std::size_t Command::NamePadding() const {
  std::size_t width = kMinNamePadding;
  if (parent_ != nullptr) {
    // The siblings include this command itself and hidden ones, so a long hidden name widens the
    // column too.
    for (const auto& sibling : parent_->children_) {
      width = std::max(width, sibling->Name().size());
    }
  }
  return width;
}

}  // namespace cli
