#pragma once

#include <sqlite3.h>

#include <mutex>
#include <string>
#include <vector>

namespace TestSupport {

// Records the text of every statement run on each SQLite connection of the process opened while it
// lives (sqlite3_trace_v2, installed as an auto extension), so a test can count what an operation
// costs. Only one may live at a time; connections opened before it are not traced. Thread-safe.
// Header-only.
class StatementLog {
 public:
  StatementLog() {
    {
      std::lock_guard<std::mutex> lock(State().mutex);
      State().recording = true;
      State().texts.clear();
    }
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&Install));
  }
  ~StatementLog() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&Install));
    std::lock_guard<std::mutex> lock(State().mutex);
    State().recording = false;
    State().texts.clear();
  }
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;

  // Forgets what was recorded so far.
  void Clear() {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().texts.clear();
  }
  // How many statements recorded since the last Clear hold `part`.
  int Count(const std::string& part) const {
    std::lock_guard<std::mutex> lock(State().mutex);
    int count = 0;
    for (const std::string& text : State().texts) {
      if (text.find(part) != std::string::npos) ++count;
    }
    return count;
  }

 private:
  struct Shared {
    std::mutex mutex;
    bool recording = false;
    std::vector<std::string> texts;
  };
  // Outlives every connection: a traced connection may run statements after the log is gone.
  static Shared& State() {
    static Shared* shared = new Shared;
    return *shared;
  }
  static int Install(sqlite3* db, const char**, const void*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &Trace, nullptr);
    return SQLITE_OK;
  }
  static int Trace(unsigned, void*, void*, void* text) {
    std::lock_guard<std::mutex> lock(State().mutex);
    if (State().recording && text != nullptr) {
      State().texts.emplace_back(static_cast<const char*>(text));
    }
    return 0;
  }
};

}  // namespace TestSupport
