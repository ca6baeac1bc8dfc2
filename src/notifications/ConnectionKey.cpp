/*
 * Builds an AES-128-CBC key from an MD5 digest of a pass phrase and a copied 16-byte vector, then
 * encrypts buffers in place. Each Encrypt uses a fresh OpenSSL context freed on every return path,
 * so every message restarts from the same vector. The constructor leaves valid_ false on any
 * failure, which Encrypt checks first, and the destructor wipes the key.
 */
#include "notifications/ConnectionKey.h"

#include <openssl/evp.h>

#include <cstring>
#include <limits>
#include <memory>

#include "foundation/Md5.h"

namespace ServerLib {
namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

}  // namespace

ConnectionKey::ConnectionKey(const std::string& passPhrase, const std::string& initVector) {
  if (initVector.size() < sizeof(iv_)) return;
  if (!SecurityLib::Md5Digest(reinterpret_cast<const uint8_t*>(passPhrase.data()),
                              passPhrase.size(), key_)) {
    return;
  }
  std::memcpy(iv_, initVector.data(), sizeof(iv_));
  valid_ = true;
}

ConnectionKey::~ConnectionKey() {
  // Do not leave key material behind in freed memory.
  OPENSSL_cleanse(key_, sizeof(key_));
}

bool ConnectionKey::Encrypt(std::vector<uint8_t>& buffer, size_t length, size_t* encryptedLength) {
  if (!valid_ || encryptedLength == nullptr) return false;
  // Keeping one block below the int limit lets the padded output still fit EVP's int byte counts.
  if (length > static_cast<size_t>(std::numeric_limits<int>::max()) - kBlockSize) return false;
  if (buffer.size() < length + kBlockSize) return false;

  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return false;
  if (EVP_EncryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key_, iv_) != 1) return false;

  // In-place encryption: OpenSSL allows the output to be the input exactly.
  int written = 0;
  if (EVP_EncryptUpdate(context.get(), buffer.data(), &written, buffer.data(),
                        static_cast<int>(length)) != 1) {
    return false;
  }
  int finalWritten = 0;
  // Final appends the padding after the updated bytes: e.g. 20 bytes give 16 + 16 = 32.
  if (EVP_EncryptFinal_ex(context.get(), buffer.data() + written, &finalWritten) != 1) {
    return false;
  }
  *encryptedLength = static_cast<size_t>(written) + static_cast<size_t>(finalWritten);
  return true;
}

}  // namespace ServerLib
