/*
 * Decrypts AES-128-CBC data through OpenSSL's EVP interface. The MD5-derived key and the vector
 * live in fixed arrays that the destructor wipes. The constructor sets both validity flags, and
 * Decrypt refuses to run unless both hold.
 */
#include "foundation/AesCipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "foundation/Md5.h"

namespace SecurityLib {
namespace {

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

constexpr size_t kBlock = 16;

}  // namespace

AesCipher::AesCipher(const std::string& passPhrase, const std::string& initVector) {
  keyValid_ =
      Md5Digest(reinterpret_cast<const uint8_t*>(passPhrase.data()), passPhrase.size(), key_);
  SetIV(initVector);
}

AesCipher::~AesCipher() {
  OPENSSL_cleanse(key_, sizeof key_);
  OPENSSL_cleanse(iv_, sizeof iv_);
}

void AesCipher::SetIV(const std::string& text) {
  // An empty text keeps the previous vector and flag; at construction that means the cipher has no
  // vector.
  if (text.empty()) return;
  if (text.size() < kBlock) {
    ivValid_ = false;
    return;
  }
  std::memcpy(iv_, text.data(), kBlock);
  ivValid_ = true;
}

bool AesCipher::Decrypt(std::vector<uint8_t>& data) {
  if (data.empty() || data.size() % kBlock != 0 || !keyValid_ || !ivValid_) return false;
  // Keeps the input length and the output buffer size within int, the length type EVP takes.
  if (data.size() > static_cast<size_t>(INT32_MAX) - kBlock) return false;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key_, iv_) != 1) return false;
  // One spare block, because EVP_DecryptUpdate may write up to the input length plus one block.
  std::vector<uint8_t> plain(data.size() + kBlock);
  int written = 0;
  int finalLength = 0;
  if (EVP_DecryptUpdate(ctx.get(), plain.data(), &written, data.data(),
                        static_cast<int>(data.size())) != 1)
    return false;
  // Padding is checked here; on failure the partial plain text is wiped before returning.
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &finalLength) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return false;
  }
  size_t length = static_cast<size_t>(written) + static_cast<size_t>(finalLength);
  std::memcpy(data.data(), plain.data(), length);
  data.resize(length);
  OPENSSL_cleanse(plain.data(), plain.size());
  return true;
}

}  // namespace SecurityLib
