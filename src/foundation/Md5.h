#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace SecurityLib {

// MD5 (RFC 1321) of `size` bytes at `data` (data may be null when size is 0) into `digest`.
// Returns false, leaving `digest` zero-filled, when the crypto library cannot make a digest.
// Thread-safe.
bool Md5Digest(const uint8_t* data, size_t size, uint8_t digest[16]);

// The MD5 digest as 32 upper-case hexadecimal characters; "" when no digest can be made.
std::string Md5Hex(const uint8_t* data, size_t size);

}  // namespace SecurityLib
