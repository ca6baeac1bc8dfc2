#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ServerLib {

// The optional key of a desktop connection: AES-128-CBC encryption with PKCS #7 padding under
// a key that is the MD5 digest of a pass phrase (its bytes as given), with the first 16 bytes of
// a text as the initialisation vector - the counterpart of SecurityLib::AesCipher, which
// decrypts such messages. Every Encrypt is one complete message starting from that vector.
// Not thread-safe (its connection's lock serialises it); not copied.
class ConnectionKey {
 public:
  static constexpr size_t kBlockSize = 16;

  // `initVector` must hold at least 16 bytes; otherwise (or when no digest can be made) the key
  // is invalid and every Encrypt fails.
  ConnectionKey(const std::string& passPhrase, const std::string& initVector);
  ~ConnectionKey();
  ConnectionKey(const ConnectionKey&) = delete;
  ConnectionKey& operator=(const ConnectionKey&) = delete;

  bool IsValid() const { return valid_; }

  // Encrypts the first `length` bytes of `buffer` in place. The cipher text is up to one block
  // longer than `length`: the buffer must hold `length` + kBlockSize bytes. On success sets
  // *encryptedLength and returns true; on failure (invalid key, too little room, library error)
  // returns false and the buffer's content is unspecified.
  bool Encrypt(std::vector<uint8_t>& buffer, size_t length, size_t* encryptedLength);

 private:
  uint8_t key_[16] = {};
  uint8_t iv_[16] = {};
  bool valid_ = false;
};

}  // namespace ServerLib
