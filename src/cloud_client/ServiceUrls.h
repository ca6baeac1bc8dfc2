#pragma once

#include <string>

namespace KumuloClientLib {

class KumuloServiceConfig;

// The two base URLs of the cloud data service and the builders of every request path (relative
// to the base URL of the client that sends it). Identifiers are inserted unchanged, without
// escaping. Built once per process on first use, then only read (any thread).
class ServiceUrls {
 public:
  // The process-wide object; the first call reads the service configuration. Never destroyed.
  static const ServiceUrls& Instance();

  explicit ServiceUrls(const KumuloServiceConfig& config);

  std::string GetServiceBaseUrl() const { return serviceBaseUrl_; }
  std::string GetManagementBaseUrl() const { return managementBaseUrl_; }

  // Why `url` may not be a base URL of the cloud service, or "" when it may: it must be a valid
  // absolute https URL naming a host, because every request carries the bearer token. Never throws.
  static std::string UrlProblem(const std::string& url);
  // The first problem of the two base URLs, as a sentence naming the URL, e.g. 'The service URL
  // "http://x" in the service configuration does not use https'; "" when both may be used. The
  // cloud client is not built while it is not empty; start-up may call it to report a bad service
  // configuration early. Never throws.
  std::string BaseUrlProblem() const;

  std::string ClientsPath() const;                            // /api/quorum/clients
  std::string ClientPath(const std::string& clientId) const;  // .../clients/<id>
  std::string DatasetManagementPath(
      const std::string& datasetId) const;                           // /api/adminHub/datasets/<id>
  std::string DatasetPath(const std::string& datasetId) const;       // /api/quorum/<id>/
  std::string CreateLockPath(const std::string& datasetPath) const;  // <dp>locks/$service/create
  std::string RefreshLockPath(const std::string& datasetPath, const std::string& lockId) const;
  std::string LockPath(const std::string& datasetPath, const std::string& lockId) const;
  std::string GetVerbsPath(const std::string& datasetPath) const;  // <dp>verbs/$service/get
  std::string ProcessedVerbsPath(
      const std::string& datasetPath) const;  // <dp>verbs/$service/processed

 private:
  std::string serviceBaseUrl_;
  std::string managementBaseUrl_;
  std::string apiPrefix_ = "/api/";
  std::string clientArea_ = "quorum/";
  std::string managementArea_ = "adminHub/";
  std::string datasetsSegment_ = "datasets";
  std::string clientsSegment_ = "clients";
};

}  // namespace KumuloClientLib
