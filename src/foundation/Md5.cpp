/*
 * Computes MD5 through OpenSSL's one-shot EVP_Digest; Md5Hex writes Md5Digest's 16 bytes as 32
 * upper-case hex characters, or returns "" when the digest fails.
 */
#include "foundation/Md5.h"

#include <openssl/evp.h>

#include <cstring>

namespace SecurityLib {

bool Md5Digest(const uint8_t* data, size_t size, uint8_t digest[16]) {
  std::memset(digest, 0, 16);
  static const uint8_t kEmpty = 0;
  unsigned int length = 0;
  uint8_t out[EVP_MAX_MD_SIZE];
  // With size 0, data is replaced by the address of a static byte, so EVP_Digest never gets a null
  // pointer.
  if (EVP_Digest(size ? data : &kEmpty, size, out, &length, EVP_md5(), nullptr) != 1 ||
      length != 16)
    return false;
  std::memcpy(digest, out, 16);
  return true;
}

std::string Md5Hex(const uint8_t* data, size_t size) {
  uint8_t digest[16];
  if (!Md5Digest(data, size, digest)) return "";
  static const char kHex[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(32);
  for (uint8_t b : digest) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0x0F]);
  }
  return hex;
}

}  // namespace SecurityLib
