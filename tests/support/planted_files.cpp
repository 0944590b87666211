/*
 * Creates the file kinds a program should refuse and pairs each with the words expected in the
 * refusal. Plant reports a failure as text instead of throwing, so a test can tell a kind it
 * cannot create here from one it can. MakeSharedDir gives the world-writable directory that the
 * foreign file needs.
 */
#include "support/planted_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace test_support {

const std::vector<PlantCase>& PlantCases() {
  // The last reason names uid 0 as the expected owner, which fits because planting that file needs
  // root anyway.
  static const std::vector<PlantCase> cases = {
      {"symlink to our own file", Planted::kSymlinkToOwnFile, "a symbolic link"},
      {"symlink to /dev/zero", Planted::kSymlinkToDevZero, "a symbolic link"},
      {"named pipe", Planted::kFifo, "not a regular file (a named pipe"},
      {"directory", Planted::kDirectory, "not a regular file (a directory)"},
      {"world-writable file", Planted::kWorldWritable, "writable by group or others (mode 0666)"},
      {"another user's file", Planted::kForeign, "owned by uid 65534, not uid 0"},
  };
  return cases;
}

std::string Plant(Planted kind, const std::string& path) {
  switch (kind) {
    case Planted::kSymlinkToOwnFile: {
      // The link leads to an existing file of our own, so the link itself is what sets this case
      // apart.
      const std::string target = path + ".target";
      std::ofstream(target) << "{}";
      return symlink(target.c_str(), path.c_str()) == 0 ? "" : "symlink failed";
    }
    case Planted::kSymlinkToDevZero:
      return symlink("/dev/zero", path.c_str()) == 0 ? "" : "symlink failed";
    case Planted::kFifo:
      return mkfifo(path.c_str(), 0600) == 0 ? "" : "mkfifo failed";
    case Planted::kDirectory:
      return mkdir(path.c_str(), 0700) == 0 ? "" : "mkdir failed";
    case Planted::kWorldWritable:
      std::ofstream(path) << "{}";
      // A umask such as 022 would have cut the new file to 0644, so the mode is set afterwards.
      return chmod(path.c_str(), 0666) == 0 ? "" : "chmod failed";
    case Planted::kForeign: {
      if (geteuid() != 0) return "planting a file of another user needs root (not root here)";
      if (access("/usr/bin/setpriv", X_OK) != 0) return "setpriv is not installed";
      // 0644: only the owner's mode bits keep it from being ours.
      const std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c "
                                  "'umask 022; printf {} > \"$0\"' '" + path + "'";
      // The shell that system() starts strips the single quotes, and the inner sh receives the
      // path as $0. The path itself must therefore contain no single quote.
      return std::system(command.c_str()) == 0 ? "" : "planting as uid 65534 failed";
    }
  }
  return "unknown kind";
}

std::string MakeSharedDir(const std::string& parent) {
  const std::string dir = parent + "/shared";
  mkdir(dir.c_str(), 0700);
  // Others must reach it through the parent as well.
  chmod(parent.c_str(), 0755);
  // Set with chmod because mkdir's mode is subject to the umask. The leading 1 is the sticky bit:
  // everyone may create files here, but users other than root cannot remove or rename each
  // other's.
  chmod(dir.c_str(), 01777);
  return dir;
}

}  // namespace test_support
