/*
 * Loads the Kumulo service and management addresses once per process from an XML file in the
 * system folder, and falls back to the built-in defaults otherwise. Instance builds the object on
 * first use. The constructor starts from the defaults and calls Read, which replaces them only
 * when a server entry's name matches the root's mode attribute. A file that exists but cannot be
 * used leaves a message in problem_, and any exception out of Read restores both defaults.
 */
#include "cloud_client/KumuloServiceConfig.h"

#include <pugixml.hpp>

#include <cerrno>
#include <exception>
#include <map>
#include <string>

#include "foundation/Logger.h"
#include "platform/BoundedFile.h"
#include "platform/Locations.h"

namespace KumuloClientLib {
namespace {

constexpr const char* kConfigFileName = "Oxlo.Kumulo.Service.config";

}  // namespace

const KumuloServiceConfig& KumuloServiceConfig::Instance() {
  // Never destroyed, like every process-wide object that running threads may reach.
  static const KumuloServiceConfig* const instance = new KumuloServiceConfig();
  return *instance;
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
  // An empty system folder keeps the defaults without setting problem_.
  if (folder.empty()) {
    log.LogCategory1("Kumulo service configuration failed to load.");
    return;
  }
  std::string path = folder + "/" + kConfigFileName;

  // A missing file means the production server; a file that is there but unusable is named.
  Platform::BoundedFile file;
  try {
    file = Platform::BoundedFile::Read(path, kMaxFileSize);
  } catch (const Platform::BoundedFileError& e) {
    if (e.Error() == ENOENT) return;
    problem_ = "service configuration \"" + path + "\" cannot be used (" + e.what() +
               "); the default server " + DefaultServiceUrl() + " is used";
    log.LogCategory1("Kumulo service configuration failed to load.");
    return;
  }
  pugi::xml_document document;
  // On failure, loaded.offset is the byte where parsing stopped, and it goes into problem_.
  const pugi::xml_parse_result loaded = document.load_buffer(file.text.data(), file.text.size());
  if (!loaded) {
    problem_ = "service configuration \"" + path + "\" cannot be used (" + loaded.description() +
               ", at byte " + std::to_string(loaded.offset) + "); the default server " +
               DefaultServiceUrl() + " is used";
    log.LogCategory1("Kumulo service configuration failed to load.");
    return;
  }
  log.LogCategory1("Loaded Kumulo service configuration.");

  pugi::xml_node root = document.child("kumuloConfig");
  if (!root) {
    problem_ = "service configuration \"" + path +
               "\" has no \"kumuloConfig\" root element; the default server " +
               DefaultServiceUrl() + " is used";
    return;
  }

  std::string mode;
  bool hasMode = false;
  if (pugi::xml_attribute modeAttribute = root.attribute("mode")) {
    mode = modeAttribute.value();
    hasMode = true;
    log.LogCategory1("Requested mode is %s", mode.c_str());
  }

  std::map<std::string, std::string> urls;
  std::map<std::string, std::string> managementUrls;
  // A missing "servers" element yields no children. Comment and text nodes are skipped, an entry
  // lacking any of name, url or ahapi is ignored, and a later entry with an already-seen name
  // overwrites the earlier one.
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

  // Without a mode attribute, mode is empty, so hasMode is what keeps a server named "" from being
  // chosen. Example: mode="staging" with an entry named "staging" takes that entry's url and
  // ahapi.
  auto found = urls.find(mode);
  if (!hasMode || found == urls.end()) {
    log.LogCategory1("Failed to find requested mode in list of servers.");
    return;
  }
  serviceUrl_ = found->second;
  // Every name in urls was also inserted into managementUrls, so this lookup finds an existing
  // entry.
  managementUrl_ = managementUrls[mode];
  log.LogCategory1("Using server %s for requested %s", serviceUrl_.c_str(), mode.c_str());
}

}  // namespace KumuloClientLib
