/*
 * Checks UniqueFd's ownership rules: a held descriptor is closed at scope end or on reset, Close
 * empties the holder and reports close(2)'s result, and release hands the descriptor back
 * unclosed.
 */
#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

namespace {

using Platform::UniqueFd;

// F_GETFD fails with -1 on a descriptor that is not open, so this tests liveness without changing
// it.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int OpenNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFdTest, ClosesWhatItHoldsOnceAndOnlyThat) {
  int held = -1;
  {
    UniqueFd fd(OpenNull());
    held = fd.get();
    ASSERT_TRUE(IsOpen(held));
  }
  EXPECT_FALSE(IsOpen(held)) << "closed at the end of its scope";

  UniqueFd fd(OpenNull());
  const int first = fd.get();
  fd.reset(OpenNull());
  EXPECT_FALSE(IsOpen(first)) << "reset closes the one held";
  EXPECT_EQ(0, fd.Close());
  EXPECT_EQ(-1, fd.get());
  // Close on an empty holder does not call close(2) again and returns 0.
  EXPECT_EQ(0, fd.Close()) << "nothing left to close";

  UniqueFd given(OpenNull());
  const int kept = given.release();
  EXPECT_EQ(-1, given.get());
  EXPECT_TRUE(IsOpen(kept)) << "released, not closed";
  ::close(kept);
}

TEST(UniqueFdTest, CloseReportsAFailure) {
  UniqueFd fd(OpenNull());
  ::close(fd.get());  // closed behind its back: close(2) now fails
  EXPECT_EQ(-1, fd.Close());
  // Close passes close(2)'s errno through.
  EXPECT_EQ(EBADF, errno);
}

}  // namespace
