/*
 * Takes a flock through non-blocking tries with sleeps between them, until it is held, another
 * error comes, or the wait ends.
 */
#include "platform/FileLock.h"

#include <sys/file.h>

#include <cerrno>
#include <thread>

namespace Platform {

int LockWithin(int fd, int operation, std::chrono::milliseconds wait,
               std::chrono::milliseconds poll) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (::flock(fd, operation | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    // In whole milliseconds from the start, so that milliseconds::max() cannot overflow.
    const auto waited = std::chrono::steady_clock::now() - start;
    // With a zero wait, the first busy try already returns EWOULDBLOCK, since any elapsed time is
    // at least zero.
    if (std::chrono::duration_cast<std::chrono::milliseconds>(waited) >= wait) return EWOULDBLOCK;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace Platform
