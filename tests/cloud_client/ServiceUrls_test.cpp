/*
 * Checks how ServiceUrls joins base URLs and API paths from a config file, and how its static
 * UrlProblem judges a URL. The first test writes a config into a temporary directory and expects
 * every path joined verbatim. The second test walks a table of URLs and compares only the start of
 * each reported problem.
 */
#include "cloud_client/ServiceUrls.h"

#include <gtest/gtest.h>

#include <string>

#include "cloud_client/KumuloServiceConfig.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace KumuloClientLib {
namespace {

TEST(ServiceUrlsTest, BuildsEveryPathFromItsPiecesWithoutEscaping) {
  TestSupport::TempDir dir;
  // The variable must name the directory before the config object below is built, since the
  // expected base URLs come only from the file written here.
  TestSupport::ScopedEnv systemDir("OX70SVC_SYSTEM_DIR", dir.path());
  dir.Write("Oxlo.Kumulo.Service.config",
            "<kumuloConfig mode=\"test\"><servers><server name=\"test\" "
            "url=\"https://test.example:8443\" ahapi=\"https://mgmt.example/admin\"/>"
            "</servers></kumuloConfig>");
  ServiceUrls urls{KumuloServiceConfig()};

  EXPECT_EQ(urls.GetServiceBaseUrl(), "https://test.example:8443");
  EXPECT_EQ(urls.GetManagementBaseUrl(), "https://mgmt.example/admin");
  EXPECT_EQ(urls.ClientsPath(), "/api/quorum/clients");
  EXPECT_EQ(urls.ClientPath("c1"), "/api/quorum/clients/c1");
  // An empty id still gets its separating slash, so the path ends in a slash.
  EXPECT_EQ(urls.ClientPath(""), "/api/quorum/clients/");
  EXPECT_EQ(urls.DatasetManagementPath("D"), "/api/adminHub/datasets/D");
  const std::string dataset = urls.DatasetPath("D");
  EXPECT_EQ(dataset, "/api/quorum/D/");
  // The lock and verb paths take the already built dataset path, whose trailing slash supplies the
  // separator.
  EXPECT_EQ(urls.CreateLockPath(dataset), "/api/quorum/D/locks/$service/create");
  EXPECT_EQ(urls.RefreshLockPath(dataset, "L"), "/api/quorum/D/locks/L/$service/refresh");
  EXPECT_EQ(urls.LockPath(dataset, "L"), "/api/quorum/D/locks/L");
  EXPECT_EQ(urls.GetVerbsPath(dataset), "/api/quorum/D/verbs/$service/get");
  EXPECT_EQ(urls.ProcessedVerbsPath(dataset), "/api/quorum/D/verbs/$service/processed");
  // A slash and a question mark in a dataset name pass through unescaped.
  EXPECT_EQ(urls.DatasetPath("a/b?c"), "/api/quorum/a/b?c/");
}

TEST(ServiceUrlsTest, UrlProblemAcceptsOnlyAbsoluteHttpsUrlsWithAHost) {
  struct Case {
    std::string url;
    std::string problem;  // the start of the reason; "" when usable
  } cases[] = {
      {"https://api.example.test", ""},
      {"https://127.0.0.1:8443/base", ""},
      {"HTTPS://Example.test:8443/base", ""},
      {"http://host/ahapi", "has the scheme \"http\": it does not use https"},
      {"", "is empty"},
      {"api.example.test", "has no scheme"},
      {"ftp://files.example.test", "has the scheme \"ftp\""},
      {"https://", "names no host"},
      {"https://host name/with blank", "is not a valid URL"},
      {"https://exa\"mple.test/", "is not a valid URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string problem = ServiceUrls::UrlProblem(c.url);
    if (c.problem.empty()) {
      EXPECT_EQ(problem, "");
    } else {
      // rfind from position 0 can only match at the start, so this checks that the problem begins
      // with the expected reason and allows more text after it.
      EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << problem;
    }
  }
}

}  // namespace
}  // namespace KumuloClientLib
