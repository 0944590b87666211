/*
 * Gives a test its own directory, made on construction and deleted on destruction, and reads whole
 * files back.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TempDir::TempDir() {
  // A writable array, because mkdtemp replaces the X characters in place with the name it picked.
  char pattern[] = "/tmp/orvane-test-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Taking an error_code keeps these calls from throwing file system errors out of the destructor.
  std::error_code ignored;
  // A test may have made parts read-only; removal must still succeed.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::MakeDirs(const std::string& relative) const {
  const std::string full = path_ + "/" + relative;
  // Directories that already exist are no error; a real failure throws.
  std::filesystem::create_directories(full);
  return full;
}

}  // namespace test_support
