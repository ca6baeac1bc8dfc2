#pragma once

#include <optional>
#include <string>

namespace TestSupport {

// Sets (or, with nullopt, unsets) one environment variable and restores the old value on
// destruction. Not thread-safe: use it only while the test holds no other thread.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace TestSupport
