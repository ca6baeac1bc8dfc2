#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace SecurityLib {

// AES-128-CBC decryption with PKCS #7 padding under a key that is the MD5 digest of a pass phrase
// (its bytes exactly as given). The initialisation vector is the first 16 bytes of a text.
// There is no encryption here.
//
// Each Decrypt is one complete message starting from the current vector, which stays in place for
// the next call. Not thread-safe: one thread at a time; not copied. Construction never throws; a
// cipher whose key or vector could not be set up fails every Decrypt.
class AesCipher {
 public:
  // `initVector` must hold at least 16 bytes; a shorter one leaves the cipher without a vector.
  AesCipher(const std::string& passPhrase, const std::string& initVector);
  ~AesCipher();
  AesCipher(const AesCipher&) = delete;
  AesCipher& operator=(const AesCipher&) = delete;

  // Sets the vector from the first 16 bytes of `text`. An empty text changes nothing; a text of 1
  // to 15 bytes is malformed: the cipher has no vector and Decrypt fails until a valid SetIV.
  void SetIV(const std::string& text);

  // Decrypts `data` in place and shrinks it to the plain length. Returns false for an empty
  // vector, a length that is not a multiple of 16, bad padding, a cipher without key or vector,
  // or any library failure; the content of a non-empty vector after a failure is unspecified.
  bool Decrypt(std::vector<uint8_t>& data);

 private:
  uint8_t key_[16] = {};
  uint8_t iv_[16] = {};
  bool keyValid_ = false;
  bool ivValid_ = false;
};

}  // namespace SecurityLib
