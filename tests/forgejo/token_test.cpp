// Finding the Forgejo token: the environment, then tea's two files.
#include "forgejo/token.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "support/temp_dir.h"

namespace {

using test_support::TempDir;

// Both paths are relative to HOME and both are tried whatever the platform; this one comes first.
constexpr char kLinuxPath[] = ".config/tea/config.yml";
constexpr char kMacPath[] = "Library/Application Support/tea/config.yml";

// Copies the value, because a later setenv may invalidate the pointer from getenv. An unset
// variable gives nullopt and so stays distinct from an empty one.
std::optional<std::string> GetEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void SetEnv(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

// Writes `text` to `relative` below `home`, creating its directories.
void WriteFile(const TempDir& home, const std::string& relative, const std::string& text) {
  // Everything before the last slash is the directory, here ".config/tea" for
  // ".config/tea/config.yml", so `relative` must contain a slash.
  home.MakeDirs(relative.substr(0, relative.rfind('/')));
  std::FILE* file = std::fopen((home.path() + "/" + relative).c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
}

// Gives each test an empty home directory and no FORGEJO_TOKEN.
class TokenTest : public ::testing::Test {
 protected:
  // The saved_ fields are filled while the fixture is constructed, which is before this runs, so
  // they hold the values from outside the test.
  void SetUp() override {
    SetEnv("HOME", home_.path());
    SetEnv("FORGEJO_TOKEN", std::nullopt);
  }
  // Puts both variables back, unsetting those that were not set before, so later tests in the same
  // process see the original environment.
  void TearDown() override {
    SetEnv("HOME", saved_home_);
    SetEnv("FORGEJO_TOKEN", saved_token_);
  }

  void Write(const std::string& relative, const std::string& text) {
    WriteFile(home_, relative, text);
  }

  TempDir home_;
  std::optional<std::string> saved_home_ = GetEnv("HOME");
  std::optional<std::string> saved_token_ = GetEnv("FORGEJO_TOKEN");
};

// tea's own layout, with keys that are not read.
std::string Login(const std::string& url, const std::string& token) {
  // The values go into the YAML unquoted, so a caller needing quotes passes them along: "''" gives
  // an empty token. Each result is one list item, and several can be joined after a single
  // "logins:" line.
  return "- name: forgejo\n  url: " + url + "\n  token: " + token +
         "\n  default: true\n  ssh_host: git.example.com\n  user: me\n";
}

// The login's URL is parsed and its host, without port or user info, is compared exactly with the
// host asked for. So a port in the URL does no harm, while a port in the argument or capitals in
// the URL prevent a match. The first match ends the search even if its token is empty: t2 in the
// same file and t3 in the second are both ignored. A file that is broken, empty or has no match
// leads on to the second.
TEST_F(TokenTest, TeaLoginForTheHost) {
  const struct {
    std::string name;
    std::optional<std::string> first;   // .config/tea/config.yml
    std::optional<std::string> second;  // Library/Application Support/tea/config.yml
    std::string host;
    std::string token;
  } cases[] = {
      {"plain", "logins:\n" + Login("https://git.example.com", "t1"), std::nullopt,
       "git.example.com", "t1"},
      {"port in url", "logins:\n" + Login("https://git.example.com:3000/", "t1"), std::nullopt,
       "git.example.com", "t1"},
      {"port in host", "logins:\n" + Login("https://git.example.com:3000", "t1"), std::nullopt,
       "git.example.com:3000", ""},
      {"no scheme", "logins:\n" + Login("git.example.com", "t1"), std::nullopt, "git.example.com",
       ""},
      {"capitals", "logins:\n" + Login("https://GIT.example.com", "t1"), std::nullopt,
       "git.example.com", ""},
      {"ipv6", "logins:\n" + Login("'https://[::1]:3000'", "t1"), std::nullopt, "::1", "t1"},
      {"userinfo", "logins:\n" + Login("https://me:pw@git.example.com", "t1"), std::nullopt,
       "git.example.com", "t1"},
      {"bad url skipped",
       "logins:\n" + Login("https://git.example.com:x", "t1") +
           Login("https://git.example.com", "t2"),
       std::nullopt, "git.example.com", "t2"},
      {"first login wins even empty",
       "logins:\n" + Login("https://git.example.com", "''") +
           Login("https://git.example.com", "t2"),
       "logins:\n" + Login("https://git.example.com", "t3"), "git.example.com", ""},
      {"other host, then second file", "logins:\n" + Login("https://other.example.com", "t1"),
       "logins:\n" + Login("https://git.example.com", "t2"), "git.example.com", "t2"},
      {"first file not yaml", "logins: [\n", "logins:\n" + Login("https://git.example.com", "t2"),
       "git.example.com", "t2"},
      {"first file wrong shape", "logins: nope\n",
       "logins:\n" + Login("https://git.example.com", "t2"), "git.example.com", "t2"},
      {"first file empty", "", "logins:\n" + Login("https://git.example.com", "t2"),
       "git.example.com", "t2"},
      {"second file alone", std::nullopt, "logins:\n" + Login("https://git.example.com", "t2"),
       "git.example.com", "t2"},
      {"numbers are text", "logins:\n- url: https://git.example.com\n  token: 12345\n",
       std::nullopt, "git.example.com", "12345"},
      {"nothing", std::nullopt, std::nullopt, "git.example.com", ""},
  };
  for (const auto& c : cases) {
    // A new home for each case keeps files of one case from answering the next.
    TempDir home;
    SetEnv("HOME", home.path());
    // A nullopt leaves the file absent, whereas "" creates an empty one; the table has cases for
    // both.
    if (c.first) WriteFile(home, kLinuxPath, *c.first);
    if (c.second) WriteFile(home, kMacPath, *c.second);
    EXPECT_EQ(forgejo::tokenFromTeaConfig(c.host), c.token) << c.name;
  }
}

TEST_F(TokenTest, UnreadableFirstFileIsPassedOver) {
  // Unlike removed permission bits, a directory in the file's place cannot be read as a file even
  // when the tests run as root.
  home_.MakeDirs(kLinuxPath);  // a directory where the file should be
  Write(kMacPath, "logins:\n" + Login("https://git.example.com", "t2"));
  EXPECT_EQ(forgejo::tokenFromTeaConfig("git.example.com"), "t2");
}

TEST_F(TokenTest, NoHomeNoTeaToken) {
  // A matching login exists on disk, so the empty answers below come from HOME being unset or
  // empty, not from a missing file.
  Write(kLinuxPath, "logins:\n" + Login("https://git.example.com", "t1"));
  SetEnv("HOME", std::nullopt);
  EXPECT_EQ(forgejo::tokenFromTeaConfig("git.example.com"), "");
  SetEnv("HOME", "");
  EXPECT_EQ(forgejo::tokenFromTeaConfig("git.example.com"), "");
}

// FORGEJO_TOKEN applies to whatever host is asked for and is returned untrimmed, blanks included.
// Set but empty, it counts as unset and tea's login is used, which does depend on the host:
// any.example.com then ends in the error.
TEST_F(TokenTest, EnvironmentFirstThenTea) {
  Write(kLinuxPath, "logins:\n" + Login("https://git.example.com", "from-tea"));
  const struct {
    std::optional<std::string> env;
    std::string host;
    std::string token;  // empty: the error
  } cases[] = {
      {"from-env", "git.example.com", "from-env"},     {"from-env", "any.example.com", "from-env"},
      {" blanks\t ", "git.example.com", " blanks\t "}, {"", "git.example.com", "from-tea"},
      {std::nullopt, "git.example.com", "from-tea"},   {std::nullopt, "any.example.com", ""},
  };
  for (const auto& c : cases) {
    SetEnv("FORGEJO_TOKEN", c.env);
    const util::Result<std::string> token = forgejo::resolveToken(c.host);
    if (c.token.empty()) {
      ASSERT_FALSE(token.ok());
      EXPECT_EQ(token.error().message(), "no token found; set FORGEJO_TOKEN or configure tea");
    } else {
      ASSERT_TRUE(token.ok()) << token.error().message();
      EXPECT_EQ(token.value(), c.token);
    }
  }
}

TEST_F(TokenTest, EmptyTeaTokenIsNoToken) {
  // The first login matches with an empty token, so the search stops there and resolveToken
  // reports an error instead of going on to t2. SetUp has already unset FORGEJO_TOKEN, so it
  // cannot supply one.
  Write(kLinuxPath, "logins:\n" + Login("https://git.example.com", "''") +
                        Login("https://git.example.com", "t2"));
  const util::Result<std::string> token = forgejo::resolveToken("git.example.com");
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().message(), "no token found; set FORGEJO_TOKEN or configure tea");
}

}  // namespace
