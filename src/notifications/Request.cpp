/*
 * Builds the wire bytes of a request and holds its reply. The constructor writes the 14-byte
 * header. Subclasses append length-prefixed fields, and each append rewrites the header's length.
 * The sender stamps the identifier and later waits on the reply condition until the reader calls
 * SetReply.
 */
#include "notifications/Request.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "notifications/RequestEnumToString.h"

namespace RequestLib {
namespace {

constexpr size_t kTypeOffset = 0;
constexpr size_t kLengthOffset = 2;
constexpr size_t kIdLowOffset = 6;
constexpr size_t kIdHighOffset = 10;
// Every field starts with this 4-byte little-endian byte count.
constexpr size_t kFieldCountSize = 4;
// vsnprintf keeps one byte for the terminator, so formatted text is cut to 4094 characters.
constexpr size_t kFormatBufferSize = 4095;

// Little-endian: bytes 0x34 0x12 0x00 0x00 read as 0x1234. The offset plus 3 must lie inside the
// buffer.
uint32_t ReadUint32At(const std::vector<uint8_t>& buffer, size_t offset) {
  return static_cast<uint32_t>(buffer[offset]) | static_cast<uint32_t>(buffer[offset + 1]) << 8 |
         static_cast<uint32_t>(buffer[offset + 2]) << 16 |
         static_cast<uint32_t>(buffer[offset + 3]) << 24;
}

}  // namespace

// The buffer starts zeroed, so the identifier reads 0 and the length field reads 14 until fields
// are appended.
Request::Request(uint16_t type) : buffer_(kInitialBufferSize, 0) {
  used_ = kHeaderSize;
  WriteUint32At(kLengthOffset, used_);
  buffer_[kTypeOffset] = static_cast<uint8_t>(type & 0xFF);
  buffer_[kTypeOffset + 1] = static_cast<uint8_t>(type >> 8);
}

uint16_t Request::GetType() const {
  // Type 83, for example, is stored as bytes 0x53 0x00.
  return static_cast<uint16_t>(buffer_[kTypeOffset] | buffer_[kTypeOffset + 1] << 8);
}

uint32_t Request::GetLength() const { return used_; }

int64_t Request::GetRequestId() const {
  const uint64_t low = ReadUint32At(buffer_, kIdLowOffset);
  const uint64_t high = ReadUint32At(buffer_, kIdHighOffset);
  // A high word of 1 and a low word of 2 give 0x100000002.
  return static_cast<int64_t>(high << 32 | low);
}

void Request::SetRequestId(int64_t id) {
  const auto value = static_cast<uint64_t>(id);
  WriteUint32At(kIdLowOffset, static_cast<uint32_t>(value & 0xFFFFFFFFu));
  WriteUint32At(kIdHighOffset, static_cast<uint32_t>(value >> 32));
}

void Request::ResetReply() {
  std::lock_guard<std::mutex> lock(replyMutex_);
  reply_ = Reply{};
  // Clearing the signal makes a later WaitForReply wait for a new reply instead of returning on an
  // old one.
  replySignalled_ = false;
}

void Request::SetReply(const Reply& reply) {
  {
    std::lock_guard<std::mutex> lock(replyMutex_);
    reply_ = reply;
    replySignalled_ = true;
  }
  // Notifying after the lock is released means a woken waiter does not block at once on the mutex.
  replyArrived_.notify_all();
}

bool Request::WaitForReply(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(replyMutex_);
  // The predicate covers spurious wake-ups and a reply that was set before the wait began.
  return replyArrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [this] { return replySignalled_; });
}

void Request::MarkTimedOut() {
  std::lock_guard<std::mutex> lock(replyMutex_);
  // With a 14-byte header this sets the bit in byte 13.
  reply_.header[reply_.header.size() - 1] |= kTimedOutReplyBit;
}

Reply Request::GetReply() const {
  std::lock_guard<std::mutex> lock(replyMutex_);
  return reply_;
}

void Request::AppendField(const void* source, size_t n) {
  if (source == nullptr || n == 0) return;
  // The sum is checked in size_t before used_ is narrowed, so a uint32_t wrap cannot pass the
  // check.
  const size_t needed = static_cast<size_t>(used_) + kFieldCountSize + n;
  if (n > std::numeric_limits<uint32_t>::max() || needed > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("request field too large");
  }
  size_t size = buffer_.size();
  while (size - used_ < n + kFieldCountSize) size *= 2;
  if (size != buffer_.size()) buffer_.resize(size, 0);

  WriteUint32At(used_, static_cast<uint32_t>(n));
  used_ += kFieldCountSize;
  std::memcpy(buffer_.data() + used_, source, n);
  used_ += static_cast<uint32_t>(n);
  // Rewriting the length after each field keeps the header equal to GetLength at every step.
  WriteUint32At(kLengthOffset, used_);
}

void Request::AppendInt32(int32_t value) {
  const auto bits = static_cast<uint32_t>(value);
  const uint8_t bytes[4] = {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
                            static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24)};
  AppendField(bytes, sizeof(bytes));
}

void Request::AppendInt64(int64_t value) {
  const auto bits = static_cast<uint64_t>(value);
  uint8_t bytes[8];
  for (size_t i = 0; i < sizeof(bytes); ++i) bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
  AppendField(bytes, sizeof(bytes));
}

void Request::AppendString(const std::string& text) {
  if (text.size() > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("request string too large");
  }
  // An empty string produces only the length field, because AppendField writes nothing for n == 0.
  // "ab" produces 4+4 bytes for its length and 4+2 bytes for its text.
  AppendInt32(static_cast<int32_t>(static_cast<uint32_t>(text.size())));
  AppendField(text.data(), text.size());
}

void Request::AppendStringList(const std::vector<std::string>& texts) {
  if (texts.size() > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("request list too large");
  }
  AppendInt32(static_cast<int32_t>(static_cast<uint32_t>(texts.size())));
  for (const std::string& text : texts) AppendString(text);
}

std::string Request::FormatText(const char* format, ...) const {
  std::string result = RequestEnumToString::GetRequestTypeString(GetType());
  char text[kFormatBufferSize];
  text[0] = '\0';
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  // vsnprintf returns a negative value on error and 0 for empty output; in both cases the result
  // is only the type name.
  if (written > 0 && text[0] != '\0') {
    result += ":: ";
    result += text;
  }
  return result;
}

void Request::WriteUint32At(size_t offset, uint32_t value) {
  // Writes the lowest byte first, matching ReadUint32At.
  for (size_t i = 0; i < 4; ++i) buffer_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace RequestLib
