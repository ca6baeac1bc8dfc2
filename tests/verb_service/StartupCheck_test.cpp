/*
 * Checks that StartupCheck::Run reports an unusable service URL and a store lacking the SETTINGS
 * table three ways: as returned problem lines, as prefixed lines on standard error and once each
 * in the log. It also checks that a store built from the full schema yields no store problem. The
 * configuration is read once per process, so the second test accepts whatever configuration
 * problems remain and looks only at store lines.
 */
#include "verb_service/StartupCheck.h"

#include <gtest/gtest.h>

#include <string>

#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/StoreSchema.h"
#include "support/TempDir.h"

namespace VerbQueue {
namespace {

using TestSupport::ScopedEnv;
using TestSupport::TempDir;

// The process-wide service configuration is read once, so one test covers Run.
TEST(StartupCheckTest, RunNamesAnUnusableUrlAndStoreOnStandardErrorAndInTheLog) {
  TempDir dir;
  dir.Write(
      "Oxlo.Kumulo.Service.config",
      "<?xml version=\"1.0\"?>\n<kumuloConfig mode=\"m\"><servers>"
      "<server name=\"m\" url=\"htps//broken host\" ahapi=\"https://fine.example.test/ahapi\"/>"
      "</servers></kumuloConfig>\n");
  // Points the service at the temporary directory, which is where the configuration written above
  // lies.
  ScopedEnv systemDir("OX70SVC_SYSTEM_DIR", dir.path());
  const std::string store = dir.File("Ox70Svc.sqlite3");
  TestSupport::ExecSql(store, TestSupport::kStoreSchemaSql);
  // Removing only SETTINGS from an otherwise complete schema leaves exactly one store problem.
  TestSupport::ExecSql(store, "DROP TABLE SETTINGS;");
  TestSupport::LogCapture log;

  testing::internal::CaptureStderr();
  const std::vector<std::string> problems = StartupCheck::Run(store);
  const std::string err = testing::internal::GetCapturedStderr();

  // The store problem must come before the URL problem.
  ASSERT_EQ(problems.size(), 2u);
  const std::string storeLine = "store \"" + store +
                                "\" lacks the table SETTINGS that the service uses; the service "
                                "runs on and uses it once created";
  const std::string urlLine = "service configuration \"" + dir.path() +
                              "/Oxlo.Kumulo.Service.config\": the service URL \"htps//broken "
                              "host\" is not a valid URL";
  EXPECT_EQ(problems[0], storeLine);
  // rfind at position 0 is a prefix test, so the URL line may carry further text after "is not a
  // valid URL".
  EXPECT_EQ(problems[1].rfind(urlLine, 0), 0u) << problems[1];
  EXPECT_EQ(err, "Oxlo 70 Ledger Verb Service: " + problems[0] +
                     "\nOxlo 70 Ledger Verb Service: " + problems[1] + "\n");
  EXPECT_EQ(log.Count(storeLine), 1) << log.Text();
  EXPECT_EQ(log.Count(urlLine), 1) << log.Text();
}

TEST(StartupCheckTest, ASoundInstallationReportsNothing) {
  TempDir dir;
  const std::string store = dir.File("Ox70Svc.sqlite3");
  TestSupport::CreateStoreSchema(store);
  testing::internal::CaptureStderr();
  // The configuration was read by the test above or is read now: either way only the store is new.
  std::vector<std::string> problems = StartupCheck::Run(store);
  const std::string err = testing::internal::GetCapturedStderr();
  // Configuration problems may still appear here; only store mentions fail the test.
  for (const std::string& problem : problems) {
    EXPECT_EQ(problem.find("store"), std::string::npos) << problem;
  }
  EXPECT_EQ(err.find("store \""), std::string::npos) << err;
}

}  // namespace
}  // namespace VerbQueue
