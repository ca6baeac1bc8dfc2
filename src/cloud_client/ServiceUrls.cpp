/*
 * Holds the cloud service's two base URLs, validates them and composes request paths from fixed
 * segments. Instance builds one object from the service configuration on first call. UrlProblem
 * checks one URL, and BaseUrlProblem applies it to both base URLs in order, turning the first
 * failure into a sentence. The path builders only concatenate strings; the dataset path ends in a
 * slash, so the lock and verb builders append straight onto it.
 */
#include "cloud_client/ServiceUrls.h"

#include <cpprest/base_uri.h>

#include <cctype>
#include <exception>

#include "cloud_client/KumuloServiceConfig.h"

namespace KumuloClientLib {

const ServiceUrls& ServiceUrls::Instance() {
  // Never destroyed: the cloud locks' threads build request addresses until the process ends.
  static const ServiceUrls* const instance = new ServiceUrls(KumuloServiceConfig::Instance());
  return *instance;
}

ServiceUrls::ServiceUrls(const KumuloServiceConfig& config)
    : serviceBaseUrl_(config.GetServiceUrl()), managementBaseUrl_(config.GetManagementUrl()) {}

std::string ServiceUrls::UrlProblem(const std::string& url) {
  if (url.empty()) return "is empty";
  // Validation or parsing may throw; any std::exception is reported as an invalid URL, so the
  // function itself never throws.
  try {
    if (!web::uri::validate(url)) return "is not a valid URL";
    const web::uri parsed(url);
    std::string scheme = parsed.scheme();
    if (scheme.empty()) return "has no scheme (it must begin with https://)";
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "https") {
      return "has the scheme \"" + parsed.scheme() + "\": it does not use https";
    }
    if (parsed.host().empty()) return "names no host";
    return "";
  } catch (const std::exception&) {
    return "is not a valid URL";
  }
}

std::string ServiceUrls::BaseUrlProblem() const {
  // The table holds references, not copies. The service URL is checked first, so when both URLs
  // are bad only its problem is reported.
  const struct {
    const char* name;
    const std::string& url;
  } urls[] = {{"service URL", serviceBaseUrl_}, {"management URL", managementBaseUrl_}};
  for (const auto& entry : urls) {
    const std::string problem = UrlProblem(entry.url);
    if (!problem.empty())
      return std::string("The ") + entry.name + " \"" + entry.url +
             "\" in the service configuration " + problem;
  }
  return "";
}

std::string ServiceUrls::ClientsPath() const { return apiPrefix_ + clientArea_ + clientsSegment_; }

std::string ServiceUrls::ClientPath(const std::string& clientId) const {
  return ClientsPath() + "/" + clientId;
}

std::string ServiceUrls::DatasetManagementPath(const std::string& datasetId) const {
  return apiPrefix_ + managementArea_ + datasetsSegment_ + "/" + datasetId;
}

std::string ServiceUrls::DatasetPath(const std::string& datasetId) const {
  return apiPrefix_ + clientArea_ + datasetId + "/";
}

// Example: DatasetPath("d1") gives "/api/quorum/d1/", and this then gives
// "/api/quorum/d1/locks/$service/create".
std::string ServiceUrls::CreateLockPath(const std::string& datasetPath) const {
  return datasetPath + "locks/$service/create";
}

std::string ServiceUrls::RefreshLockPath(const std::string& datasetPath,
                                         const std::string& lockId) const {
  return datasetPath + "locks/" + lockId + "/$service/refresh";
}

std::string ServiceUrls::LockPath(const std::string& datasetPath, const std::string& lockId) const {
  return datasetPath + "locks/" + lockId;
}

std::string ServiceUrls::GetVerbsPath(const std::string& datasetPath) const {
  return datasetPath + "verbs/$service/get";
}

std::string ServiceUrls::ProcessedVerbsPath(const std::string& datasetPath) const {
  return datasetPath + "verbs/$service/processed";
}

}  // namespace KumuloClientLib
