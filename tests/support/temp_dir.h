// A directory of a test's own under /tmp, removed with everything in it when
// the object goes out of scope.
#pragma once

#include <string>

namespace test_support {

// The whole content of the file at `path`; "" when it cannot be read.
std::string ReadFile(const std::string& path);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

  // Creates `relative` and its missing parents below the directory and
  // returns its full path.
  std::string MakeDirs(const std::string& relative) const;

 private:
  std::string path_;
};

}  // namespace test_support
