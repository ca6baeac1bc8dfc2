#pragma once

namespace Platform {

// Owns one file descriptor and closes it when it goes out of scope (-1: owns none). Close() closes
// at once and returns close(2)'s result, for callers that must see a deferred write error;
// release() gives the descriptor up without closing it; reset() closes the one held and takes
// another. Not copyable. Not thread-safe: one owner at a time.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  int release();
  void reset(int fd = -1);
  // 0 when there was nothing to close.
  int Close();

 private:
  int fd_;
};

}  // namespace Platform
