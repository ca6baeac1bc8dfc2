#pragma once

#include <cstddef>
#include <string>

namespace KumuloClientLib {

// Host name of the production cloud data service, used when the configuration file names no
// usable server.
inline constexpr const char* DefaultServiceHost = "api.kumulo.cloud";

// Which cloud server to talk to: the service base URL and the management base URL, read from
// "Oxlo.Kumulo.Service.config" in the configuration folder (Platform::SystemDir()). The entry whose
// "name" equals the document's "mode" (case-sensitive; the later of two equal names wins) gives
// "url" and "ahapi"; otherwise the defaults stay. Reading never throws; it logs at trace 1,
// category 1. The file is opened without blocking; a file that is there but cannot be used (not a
// regular file, e.g. a FIFO, larger than kMaxFileSize, unreadable, not well-formed XML, no
// "kumuloConfig" root) leaves the defaults too, and Problem() names it; a missing file is the
// ordinary case of the production server and no problem.
class KumuloServiceConfig {
 public:
  // The process-wide configuration, read on the first call and never again. The first call must
  // not race another (it happens while the first cloud client is built).
  static const KumuloServiceConfig& Instance();

  // The largest configuration file read: it names a mode and a few servers.
  static constexpr size_t kMaxFileSize = 256 * 1024;

  // Reads the file now (tests; the service uses Instance()).
  KumuloServiceConfig();

  const std::string& GetServiceUrl() const { return serviceUrl_; }
  const std::string& GetManagementUrl() const { return managementUrl_; }
  // Why the file present could not be used, naming it; "" when it was used or is absent.
  const std::string& Problem() const { return problem_; }

  static std::string DefaultServiceUrl();     // "https://" + DefaultServiceHost
  static std::string DefaultManagementUrl();  // DefaultServiceUrl() + "/ahapi"

 private:
  void Read();

  std::string serviceUrl_;
  std::string managementUrl_;
  std::string problem_;
};

}  // namespace KumuloClientLib
