// Files planted by a hostile neighbour in a shared directory such as /tmp:
// links, pipes, world-writable files and files of another user.
#pragma once

#include <string>
#include <vector>

namespace test_support {

// The kinds of file someone else can leave where we expect our own.
enum class Planted { kSymlinkToOwnFile, kSymlinkToDevZero, kFifo, kDirectory, kWorldWritable, kForeign };

struct PlantCase {
  std::string name;
  Planted kind;
  std::string reason;  // what the refusal says about it
};

// One case per kind, with the reason as the programs word it.
const std::vector<PlantCase>& PlantCases();

// Makes `kind` at `path`, whose directory must be writable by everyone for
// kForeign. Returns "" when planted, otherwise why it could not be (a
// foreign file needs root, to plant it as uid 65534 with setpriv).
std::string Plant(Planted kind, const std::string& path);

// A directory below `parent` that everyone may write to, like /tmp.
std::string MakeSharedDir(const std::string& parent);

}  // namespace test_support
