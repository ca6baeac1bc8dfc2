/*
 * Returns the kernel ids of the calling process and thread, narrowed to 32 bits.
 */
#include "platform/ProcessIds.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace Platform {

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

}  // namespace Platform
