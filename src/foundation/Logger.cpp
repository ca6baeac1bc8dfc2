#include "foundation/Logger.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "foundation/Utf8Cut.h"
#include "platform/LocalTime.h"

namespace LoggingLib {
namespace {

constexpr int kWriterStepMs = 100;
constexpr int kWriterSteps = 3;

// Appends `text` to `out` with every control character written as an escape ("\\r", "\\n", "\\t",
// else "\\xNN"), so that outside text can never end a line or start one of its own. Stops before
// `out` would grow past `limit`; an escape is never cut in half. False when it stopped so.
bool AppendEscaped(std::string* out, const char* text, size_t length, size_t limit) {
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    char escape[4];
    size_t size = 0;
    if (c == '\r' || c == '\n' || c == '\t') {
      escape[0] = '\\';
      escape[1] = c == '\r' ? 'r' : c == '\n' ? 'n' : 't';
      size = 2;
    } else if (c < 0x20 || c == 0x7F) {
      escape[0] = '\\';
      escape[1] = 'x';
      escape[2] = kHex[c >> 4];
      escape[3] = kHex[c & 0xF];
      size = 4;
    } else {
      escape[0] = static_cast<char>(c);
      size = 1;
    }
    if (out->size() + size > limit) return false;
    out->append(escape, size);
  }
  return true;
}

}  // namespace

std::string Logger::EscapeControlCharacters(const std::string& text) {
  std::string out;
  AppendEscaped(&out, text.data(), text.size(), std::string::npos);
  return out;
}

Logger& Logger::Instance() {
  // Never destroyed: threads may log while the process exits.
  static Logger* const instance = new Logger;
  return *instance;
}

Logger::Logger() = default;

Logger::~Logger() { Stop(); }

void Logger::Open(const std::string& path, uint32_t traceMask, uint32_t categoryMask) {
  std::lock_guard<std::mutex> openLock(openLock_);
  if (traceMask_.load(std::memory_order_acquire) != 0 || file_.IsOpen()) return;
  // A FIFO in the file's place with no reader does not hold up the start; only the writer thread
  // waits for a slow reader.
  if (!file_.Open(path)) return;
  categoryMask_.store(categoryMask, std::memory_order_release);
  traceMask_.store(traceMask, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    writerRunning_ = true;
  }
  Start();
  if (!IsStarted()) {
    // Without a writer nothing would ever leave the queue: keep logging off.
    traceMask_.store(0, std::memory_order_release);
    categoryMask_.store(0, std::memory_order_release);
    std::lock_guard<std::mutex> lock(queueLock_);
    writerRunning_ = false;
  }
}

bool Logger::IsEnabled(uint32_t traceBits, uint32_t categoryBits) const {
  return (traceMask_.load(std::memory_order_relaxed) & traceBits) == traceBits &&
         (categoryMask_.load(std::memory_order_relaxed) & categoryBits) == categoryBits &&
         traceMask_.load(std::memory_order_relaxed) != 0;
}

void Logger::Log(uint32_t traceBits, uint32_t categoryBits, const char* format, ...) {
  if (!IsEnabled(traceBits, categoryBits)) return;
  va_list args;
  va_start(args, format);
  LogV(traceBits, categoryBits, format, args);
  va_end(args);
}

void Logger::LogCategory8(const char* format, ...) {
  if (!IsEnabled(1, 8)) return;
  va_list args;
  va_start(args, format);
  LogV(1, 8, format, args);
  va_end(args);
}

void Logger::LogCategory2(const char* format, ...) {
  if (!IsEnabled(1, 2)) return;
  va_list args;
  va_start(args, format);
  LogV(1, 2, format, args);
  va_end(args);
}

void Logger::LogCategory1(const char* format, ...) {
  if (!IsEnabled(1, 1)) return;
  va_list args;
  va_start(args, format);
  LogV(1, 1, format, args);
  va_end(args);
}

void Logger::LogV(uint32_t, uint32_t, const char* format, va_list args) {
  char buffer[kMaxLineLength + 1];
  std::string line =
      LogTimestamp() + ", tid: " + std::to_string(UtilsLib::CurrentThreadId()) + ", ";
  if (line.size() > kMaxLineLength) line.resize(kMaxLineLength);
  if (line.size() < kMaxLineLength) {
    // The message can only grow by escaping, so more than the room left is never needed.
    int n = std::vsnprintf(buffer, kMaxLineLength - line.size() + 1, format, args);
    if (n > 0) {
      const size_t room = kMaxLineLength - line.size();
      const size_t start = line.size();
      const bool whole =
          AppendEscaped(&line, buffer, std::min(static_cast<size_t>(n), room), kMaxLineLength);
      if (!whole || static_cast<size_t>(n) > room) UtilsLib::DropCutCharacter(&line, start);
    }
  }
  std::lock_guard<std::mutex> lock(queueLock_);
  queue_.push_back(std::move(line));
  ++queuedCount_;
}

std::string Logger::LogTimestamp() {
  int milliseconds = 0;
  const std::tm local = Platform::LocalTimeNow(&milliseconds);
  char text[64];
  std::snprintf(text, sizeof text, "%02d/%02d/%4d %02d:%02d:%02d.%03d", local.tm_mday,
                local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                milliseconds);
  return text;
}

void Logger::WriteLine(const std::string& line) {
  if (!file_.IsOpen() || traceMask_.load(std::memory_order_relaxed) == 0 ||
      categoryMask_.load(std::memory_order_relaxed) == 0) {
    return;
  }
  std::string out = line + "\r\n";
  // One Append per line; a failed one loses the line.
  file_.Append(out.data(), out.size());
}

void Logger::ThreadProc() {
  for (;;) {
    std::deque<std::string> batch;
    {
      std::lock_guard<std::mutex> lock(queueLock_);
      if (IsStopRequested() && queue_.empty()) break;
      batch.swap(queue_);
    }
    for (const std::string& line : batch) WriteLine(line);
    {
      std::unique_lock<std::mutex> lock(queueLock_);
      writtenCount_ += batch.size();
      wake_.notify_all();
      // Up to 300 ms in steps of 100 ms, ending early on a stop or a flush request.
      for (int step = 0; step < kWriterSteps && !IsStopRequested() && !flushWanted_; ++step) {
        wake_.wait_for(lock, std::chrono::milliseconds(kWriterStepMs),
                       [this] { return flushWanted_; });
      }
      flushWanted_ = false;
    }
  }
  std::lock_guard<std::mutex> lock(queueLock_);
  writerRunning_ = false;
  wake_.notify_all();
}

void Logger::Flush() {
  std::unique_lock<std::mutex> lock(queueLock_);
  const uint64_t target = queuedCount_;
  while (writerRunning_ && writtenCount_ < target) {
    flushWanted_ = true;
    wake_.notify_all();
    wake_.wait(lock);
  }
}

}  // namespace LoggingLib
