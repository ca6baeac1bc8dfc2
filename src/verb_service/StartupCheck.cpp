/*
 * Collects configuration problems at start-up: first those of the store, then the service
 * configuration's own problem, then one per unusable service or management URL. It reports each
 * one through ProblemReport and returns them in that order. It only reads and reports.
 */
#include "verb_service/StartupCheck.h"

#include <exception>

#include "cloud_client/KumuloServiceConfig.h"
#include "cloud_client/ServiceUrls.h"
#include "foundation/ProblemReport.h"
#include "platform/Locations.h"
#include "store/StoreCheck.h"

namespace VerbQueue {
namespace {

// Used only to name the file in the URL messages.
std::string ConfigFilePath() { return Platform::SystemDir() + "/Oxlo.Kumulo.Service.config"; }

}  // namespace

std::vector<std::string> StartupCheck::Run(const std::string& databasePath) {
  std::vector<std::string> problems = DatabaseLib::StoreCheck::Problems(databasePath);

  const KumuloClientLib::KumuloServiceConfig& config =
      KumuloClientLib::KumuloServiceConfig::Instance();
  if (!config.Problem().empty()) problems.push_back(config.Problem());
  // Pairs each URL with its name so both go through one check and one message format.
  const struct {
    const char* what;
    std::string url;
  } urls[] = {{"service URL", config.GetServiceUrl()},
              {"management URL (\"ahapi\")", config.GetManagementUrl()}};
  for (const auto& entry : urls) {
    const std::string problem = KumuloClientLib::ServiceUrls::UrlProblem(entry.url);
    if (problem.empty()) continue;
    problems.push_back("service configuration \"" + ConfigFilePath() + "\": the " + entry.what +
                       " \"" + entry.url + "\" " + problem +
                       "; every request to it fails until the file is mended and the service "
                       "restarted");
  }
  // Reports only after every check has run, so the store's problems come first.
  for (const std::string& problem : problems) UtilsLib::ProblemReport::Report(problem);
  return problems;
}

}  // namespace VerbQueue
