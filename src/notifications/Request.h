#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace RequestLib {

// The reply to a request as the reply reader delivers it: a 14-byte header and two words whose
// meaning belongs to the reply reader. All zero until a reply arrives.
struct Reply {
  std::array<uint8_t, 14> header{};
  std::array<uint32_t, 2> data{};
};

// A request written to a desktop connection. Wire format, integers little-endian:
//   header (14 bytes): type u16 @0, total length u32 @2 (header included, rewritten after every
//   field), request identifier low u32 @6 and high u32 @10 (0 until the sender stamps it);
//   then fields back to back, each a u32 byte count n followed by n bytes.
// A request is built complete by its subclass's constructor; afterwards only the identifier
// and the reply change. Not copyable; held by shared pointer.
// Thread safety: the wire bytes are written by the constructor and the sender only; the reply
// (SetReply / WaitForReply / GetReply / ResetReply / MarkTimedOut) may be used from any thread.
class Request {
 public:
  static constexpr uint32_t kHeaderSize = 14;
  static constexpr uint32_t kInitialBufferSize = 280;
  // Bit set in the last reply-header byte when the sender marks a request whose wait timed out.
  static constexpr uint8_t kTimedOutReplyBit = 0x02;

  explicit Request(uint16_t type);
  virtual ~Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // The request's text for the log.
  virtual std::string ToString() const = 0;

  uint16_t GetType() const;
  // Bytes written so far, header included (equals the header's total-length field).
  uint32_t GetLength() const;
  // The whole message buffer; only the first GetLength() bytes are meaningful.
  const std::vector<uint8_t>& GetBuffer() const { return buffer_; }

  int64_t GetRequestId() const;
  // Writes `id` into the header (low 32 bits at offset 6, high 32 bits at offset 10).
  void SetRequestId(int64_t id);

  // Clears the reply header and data and un-signals the reply.
  void ResetReply();
  // Stores `reply` and wakes every waiter.
  void SetReply(const Reply& reply);
  // Waits up to `timeoutMs` for SetReply; true when the reply arrived.
  bool WaitForReply(uint32_t timeoutMs);
  // Sets kTimedOutReplyBit in the last byte of the reply header.
  void MarkTimedOut();
  Reply GetReply() const;

 protected:
  // Appends one field: the u32 count `n`, then `n` bytes of `source`. Nothing is written when
  // `source` is null or `n` is 0. The buffer doubles until the field fits. Throws
  // std::length_error when the request would exceed 4 GiB.
  void AppendField(const void* source, size_t n);
  // Appends a 32-bit or 64-bit integer as a field, little-endian.
  void AppendInt32(int32_t value);
  void AppendInt64(int64_t value);
  // A string: its length as a 32-bit field, then (only when not empty) its bytes as a field.
  void AppendString(const std::string& text);
  // A list: its element count as a 32-bit field, then each string as AppendString does.
  void AppendStringList(const std::vector<std::string>& texts);

  // The type's name, followed by ":: " and the formatted text when that text is not empty.
  // The formatted text is cut to 4094 characters.
  std::string FormatText(const char* format, ...) const __attribute__((format(printf, 2, 3)));

 private:
  void WriteUint32At(size_t offset, uint32_t value);

  std::vector<uint8_t> buffer_;
  uint32_t used_ = 0;

  mutable std::mutex replyMutex_;
  std::condition_variable replyArrived_;
  bool replySignalled_ = false;
  Reply reply_;
};

}  // namespace RequestLib
