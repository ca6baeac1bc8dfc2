#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace Platform {

// A failure of the sign-in module (unreadable or unsafe token file, failed token renewal). The
// message says what went wrong and never holds a token or the credential.
class SignInError : public std::runtime_error {
 public:
  // The code of every sign-in failure (an unspecified-failure result code).
  static constexpr int32_t kFailureCode = static_cast<int32_t>(0x80004005u);

  explicit SignInError(const std::string& message, int32_t code = kFailureCode)
      : std::runtime_error(message), code_(code) {}
  int32_t Code() const { return code_; }

 private:
  int32_t code_;
};

}  // namespace Platform
