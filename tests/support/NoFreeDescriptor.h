#pragma once

#include <sys/resource.h>
#include <unistd.h>

namespace TestSupport {

// While it is in force, this process can open no further descriptor (EMFILE): the soft limit is
// lowered to the lowest free descriptor, or with `evenOnceClosed` to 0, so that a descriptor the
// process closes meanwhile cannot be opened again either. Restore (or the destructor) puts the old
// limit back. Engaged() says whether the limit was lowered. Not thread-safe: the limit is the
// process's.
class NoFreeDescriptor {
 public:
  explicit NoFreeDescriptor(bool evenOnceClosed = false) {
    if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    const int lowest = dup(0);  // the descriptor the next open would get
    if (lowest < 0) return;
    close(lowest);
    struct rlimit tight = saved_;
    tight.rlim_cur = evenOnceClosed ? 0 : static_cast<rlim_t>(lowest);
    engaged_ = setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  ~NoFreeDescriptor() { Restore(); }
  NoFreeDescriptor(const NoFreeDescriptor&) = delete;
  NoFreeDescriptor& operator=(const NoFreeDescriptor&) = delete;

  bool Engaged() const { return engaged_; }
  // Puts the old limit back; true when it is back (or was never lowered).
  bool Restore() {
    if (!engaged_) return true;
    engaged_ = setrlimit(RLIMIT_NOFILE, &saved_) != 0;
    return !engaged_;
  }

 private:
  struct rlimit saved_ {};
  bool engaged_ = false;
};

}  // namespace TestSupport
