#pragma once

#include <string>
#include <vector>

namespace VerbQueue {

// The start-up look at the service's configuration, for the misconfigurations that the service
// runs on with: a store it cannot use or that lacks a table it uses, and a cloud server URL in the
// service configuration that cannot be used. Each problem is named through UtilsLib::ProblemReport
// (standard error and the log); nothing is changed and the service runs on as before. (The
// registry readers name an unusable registry file themselves, at the reads of the start.)
//
// Run it after VerbServer::Start, so that the log is open. Any thread; it reads the service
// configuration through KumuloServiceConfig::Instance(), which is read once per process.
class StartupCheck {
 public:
  // Checks the store at `databasePath` and both server URLs, reports each problem and returns them.
  static std::vector<std::string> Run(const std::string& databasePath);
};

}  // namespace VerbQueue
