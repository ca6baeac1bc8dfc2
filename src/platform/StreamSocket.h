#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// Calls on a connected stream socket; the caller owns the descriptor (UniqueFd).
namespace Platform {

// Sends the `length` bytes at `bytes` on `fd` by `deadline`, never raising SIGPIPE (a peer that
// went away is an error) and never waiting past the deadline (a peer that stops reading). True
// when every byte was sent; false on an error or at the deadline. *sent is the number of bytes
// sent either way.
bool SendAll(int fd, const uint8_t* bytes, size_t length,
             std::chrono::steady_clock::time_point deadline, size_t* sent);

// Shuts `fd` down in both directions: a send waiting on it ends at once. The descriptor stays open.
void ShutDownSocket(int fd);

}  // namespace Platform
