#include "cloud_client/KumuloServiceConfig.h"

#include <pugixml.hpp>

#include <exception>
#include <map>

#include "foundation/Logger.h"
#include "platform/Locations.h"

namespace KumuloClientLib {
namespace {

constexpr const char* kConfigFileName = "Oxlo.Kumulo.Service.config";

}  // namespace

const KumuloServiceConfig& KumuloServiceConfig::Instance() {
  static const KumuloServiceConfig instance;
  return instance;
}

KumuloServiceConfig::KumuloServiceConfig()
    : serviceUrl_(DefaultServiceUrl()), managementUrl_(DefaultManagementUrl()) {
  auto& log = LoggingLib::Logger::Instance();
  try {
    Read();
  } catch (const std::exception& e) {
    serviceUrl_ = DefaultServiceUrl();
    managementUrl_ = DefaultManagementUrl();
    log.LogCategory1("Kumulo service configuration failed with %s", e.what());
  } catch (...) {
    serviceUrl_ = DefaultServiceUrl();
    managementUrl_ = DefaultManagementUrl();
    log.LogCategory1("Kumulo service configuration failed for an unknown reason");
  }
}

std::string KumuloServiceConfig::DefaultServiceUrl() {
  return std::string("https://") + DefaultServiceHost;
}

std::string KumuloServiceConfig::DefaultManagementUrl() { return DefaultServiceUrl() + "/ahapi"; }

void KumuloServiceConfig::Read() {
  auto& log = LoggingLib::Logger::Instance();
  log.LogCategory1("Getting Kumulo service configuration.");

  std::string folder = Platform::SystemDir();
  if (folder.empty()) {
    log.LogCategory1("Kumulo service configuration failed to load.");
    return;
  }
  std::string path = folder + "/" + kConfigFileName;

  pugi::xml_document document;
  if (!document.load_file(path.c_str())) return;  // missing or not well-formed: defaults
  log.LogCategory1("Loaded Kumulo service configuration.");

  pugi::xml_node root = document.child("kumuloConfig");
  if (!root) return;

  std::string mode;
  bool hasMode = false;
  if (pugi::xml_attribute modeAttribute = root.attribute("mode")) {
    mode = modeAttribute.value();
    hasMode = true;
    log.LogCategory1("Requested mode is %s", mode.c_str());
  }

  std::map<std::string, std::string> urls;
  std::map<std::string, std::string> managementUrls;
  for (pugi::xml_node entry : root.child("servers").children()) {
    if (entry.type() != pugi::node_element) continue;
    pugi::xml_attribute name = entry.attribute("name");
    pugi::xml_attribute url = entry.attribute("url");
    pugi::xml_attribute ahapi = entry.attribute("ahapi");
    if (!name || !url || !ahapi) continue;
    urls[name.value()] = url.value();
    managementUrls[name.value()] = ahapi.value();
    log.LogCategory1("Found server config entry named %s for %s", name.value(), url.value());
  }
  if (urls.empty()) return;

  auto found = urls.find(mode);
  if (!hasMode || found == urls.end()) {
    log.LogCategory1("Failed to find requested mode in list of servers.");
    return;
  }
  serviceUrl_ = found->second;
  managementUrl_ = managementUrls[mode];
  log.LogCategory1("Using server %s for requested %s", serviceUrl_.c_str(), mode.c_str());
}

}  // namespace KumuloClientLib
