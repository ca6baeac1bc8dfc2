#pragma once

#include <string>

#include "foundation/Logger.h"
#include "support/TempDir.h"

namespace TestSupport {

// Opens the process-wide logger once per test process, on a file in a temporary folder, with every
// trace and category bit set, so that tests can look at the lines their code logs. Text() flushes
// the logger and returns what was written since this object was made. Header-only: it uses the
// foundation library that the test already links.
class LogCapture {
 public:
  LogCapture() : start_(Current().size()) {}

  // Every line logged since construction (flushed first).
  std::string Text() const { return Current().substr(start_); }
  bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }
  // How many times `text` occurs since construction.
  int Count(const std::string& text) const {
    const std::string all = Text();
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size()))
      ++n;
    return n;
  }

 private:
  static std::string Current() {
    static TempDir dir;  // removed at exit
    static const std::string path = [&] {
      std::string p = dir.File("test.log");
      LoggingLib::Logger::Instance().Open(p, 0xFFFFFFFFu, 0xFFFFFFFFu);
      return p;
    }();
    LoggingLib::Logger::Instance().Flush();
    return ReadFile(path);
  }

  size_t start_;
};

}  // namespace TestSupport
