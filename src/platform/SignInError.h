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

  // Whether the failure may pass by itself, so that the call is worth making again later.
  enum class Kind {
    Lasting,  // the token file or the answer is wrong: the user or the desktop product must act
    Passing,  // the identity service unreachable or unreadable, or descriptors or memory short
  };

  explicit SignInError(const std::string& message, Kind kind = Kind::Lasting,
                       int32_t code = kFailureCode)
      : std::runtime_error(message), code_(code), kind_(kind) {}
  int32_t Code() const { return code_; }
  bool IsPassing() const { return kind_ == Kind::Passing; }

 private:
  int32_t code_;
  Kind kind_;
};

}  // namespace Platform
