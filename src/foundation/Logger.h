#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "foundation/Thread.h"
#include "platform/AppendFile.h"

namespace LoggingLib {

// The process-wide log writer. Any thread formats a line and queues it; the logger's own thread
// appends the queued lines to the log file about every 300 ms. A line is produced only when every
// given trace bit is set in the trace mask and every given category bit in the category mask; both
// masks are 0 (nothing logged) until a successful Open.
//
// Line format: "DD/MM/YYYY hh:mm:ss.mmm, tid: <thread id>, <message>" followed by CR LF, at most
// 4094 bytes before the CR LF (longer lines are cut without a mark, never inside a UTF-8 character:
// the cut one is left out whole). Every call makes exactly
// one line: control characters in the message (from the format or from its data) are written as
// escapes, "\r", "\n", "\t" or "\xNN"; other bytes, backslashes included, are kept as they are.
//
// Thread safety: every member may be called from any thread; Open is meant to be called once, at
// start. Log calls never wait for the disk. Stop (from Thread) writes every line queued before it
// and then ends the writer; lines queued after that stay in memory.
//
// Trace bits: 1 progress, 4 errors, 8 full HTTP dumps. Category bits: 1 notifications/config/lock
// failures, 2 gate/watcher/lock/status, 4 cloud REST client, 8 verb service.
class Logger : public UtilsLib::Thread {
 public:
  // The process-wide logger, created on first use (thread-safe) and never destroyed.
  static Logger& Instance();

  // A private logger (tests). Its destructor stops its writer, writing what is queued.
  Logger();
  ~Logger() override;

  // Opens the file at `path` for appending and starts the writer; a missing file is created
  // readable by its owner only (the log holds verb texts). Does nothing when this logger is already
  // open. When the file cannot be opened, logging stays off for this logger's life and nothing is
  // reported; a FIFO without a reader is not waited for (it cannot be opened).
  void Open(const std::string& path, uint32_t traceMask, uint32_t categoryMask);

  // Queues one line when enabled; `format` is a fixed printf format, data goes through "%s".
  void Log(uint32_t traceBits, uint32_t categoryBits, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  // Log with trace bit 1 and category bit 8, 2 or 1.
  void LogCategory8(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void LogCategory2(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void LogCategory1(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // True when a call with these bits would produce a line.
  bool IsEnabled(uint32_t traceBits, uint32_t categoryBits) const;

  // Blocks until every line queued before the call is written to the file (visible to readers),
  // waking the writer at once. Returns at once when the logger is not open or its writer has
  // ended. A test aid: production code has no need to call it.
  void Flush();

  // `text` with its control characters escaped as in a log line (for other one-line outputs).
  static std::string EscapeControlCharacters(const std::string& text);

  // The current local time as "DD/MM/YYYY hh:mm:ss.mmm" (23 characters).
  static std::string LogTimestamp();

  // The longest line written, CR LF not counted.
  static constexpr size_t kMaxLineLength = 4094;

 protected:
  void ThreadProc() override;

 private:
  void LogV(uint32_t traceBits, uint32_t categoryBits, const char* format, va_list args)
      __attribute__((format(printf, 4, 0)));
  void WriteLine(const std::string& line);

  std::atomic<uint32_t> categoryMask_{0};
  std::atomic<uint32_t> traceMask_{0};
  Platform::AppendFile file_;  // opened by Open, before the writer starts

  std::mutex queueLock_;  // guards everything below
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  uint64_t queuedCount_ = 0;   // lines ever queued
  uint64_t writtenCount_ = 0;  // lines ever taken out and written (or dropped by a failed write)
  bool flushWanted_ = false;
  bool writerRunning_ = false;
  std::mutex openLock_;  // serialises Open
};

}  // namespace LoggingLib
