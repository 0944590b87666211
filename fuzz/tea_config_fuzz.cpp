// tea's configuration file, YAML in the user's home directory: the input is
// written there and the token looked up for a few hosts.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "forgejo/token.h"
#include "fuzz_check.h"

namespace {

std::string config_path;

void RemoveHome() {
  const char* home = std::getenv("HOME");
  unlink(config_path.c_str());
  rmdir((std::string(home) + "/.config/tea").c_str());
  rmdir((std::string(home) + "/.config").c_str());
  rmdir(home);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A home of our own, in memory when the system has it, so each run writes
  // no disk.
  std::string home = access("/dev/shm", W_OK) == 0 ? "/dev/shm/tea-fuzz-XXXXXX" : "/tmp/tea-fuzz-XXXXXX";
  FUZZ_CHECK(mkdtemp(home.data()) != nullptr);
  FUZZ_CHECK(mkdir((home + "/.config").c_str(), 0700) == 0);
  FUZZ_CHECK(mkdir((home + "/.config/tea").c_str(), 0700) == 0);
  setenv("HOME", home.c_str(), 1);
  config_path = home + "/.config/tea/config.yml";
  std::atexit(RemoveHome);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::FILE* file = std::fopen(config_path.c_str(), "w");
  FUZZ_CHECK(file != nullptr);
  FUZZ_CHECK(std::fwrite(data, 1, size, file) == size);
  FUZZ_CHECK(std::fclose(file) == 0);
  for (const char* host : {"forgejo.example.com", "::1", ""}) {
    (void)forgejo::tokenFromTeaConfig(host);
  }
  return 0;
}
