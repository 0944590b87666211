/*
 * Checks that OwnedFd closes its descriptor exactly when it should, using real descriptors on
 * /dev/null.
 */
#include "util/owned_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include <gtest/gtest.h>

namespace util {
namespace {

// F_GETFD fails on a closed descriptor. The answer holds only until the number is reused, so the
// tests check before opening another.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

int OpenNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(OwnedFdTest, ClosesOnScopeExitAndReset) {
  int fd = OpenNull();
  ASSERT_GE(fd, 0);
  {
    OwnedFd owned(fd);
    EXPECT_TRUE(owned.open());
    EXPECT_EQ(owned.get(), fd);
  }
  EXPECT_FALSE(IsOpen(fd));

  int first = OpenNull();
  int second = OpenNull();
  OwnedFd owned(first);
  owned.Reset(second);
  EXPECT_FALSE(IsOpen(first));
  EXPECT_TRUE(IsOpen(second));
  owned.Reset();
  EXPECT_FALSE(owned.open());
  EXPECT_FALSE(IsOpen(second));
}

TEST(OwnedFdTest, MovesHandOverAndReleaseGivesUp) {
  int fd = OpenNull();
  OwnedFd a(fd);
  OwnedFd b(std::move(a));
  // The source of a move must be left empty, or both objects would close the same descriptor.
  EXPECT_FALSE(a.open());
  EXPECT_EQ(b.get(), fd);

  int other = OpenNull();
  OwnedFd c(other);
  c = std::move(b);  // closes what c held
  EXPECT_FALSE(IsOpen(other));
  EXPECT_EQ(c.get(), fd);
  EXPECT_TRUE(IsOpen(fd));

  // Release hands the descriptor back still open, so the test has to close it.
  int released = c.Release();
  EXPECT_EQ(released, fd);
  EXPECT_FALSE(c.open());
  EXPECT_TRUE(IsOpen(fd));
  ::close(fd);
}

}  // namespace
}  // namespace util
