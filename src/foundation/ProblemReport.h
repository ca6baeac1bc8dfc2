#pragma once

#include <string>

namespace UtilsLib {

// Names a misconfiguration that the service runs on with (a settings file it cannot use, a store
// without its tables, an unusable server URL), so that it is never silent: the text goes to
// standard error as one line, "Oxlo 70 Ledger Verb Service: <text>" (under systemd the journal
// shows it), and to the log at trace 1, category 8 when the log is open. Control characters in the
// text are escaped, so outside text (a file name) cannot add lines. Any thread may call.
class ProblemReport {
 public:
  static void Report(const std::string& text);
};

}  // namespace UtilsLib
