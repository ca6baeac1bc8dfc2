// The logger's writer thread runs while these tests capture its lines.
// Label: threaded
#include "cloud_client/KumuloServiceConfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>

#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace KumuloClientLib {
namespace {

// Every case that finds no usable entry expects this URL, built from the library's default host.
const std::string kDefaultUrl = std::string("https://") + DefaultServiceHost;
// The default management URL is the default service URL with "/ahapi" appended.
const std::string kDefaultManagement = kDefaultUrl + "/ahapi";

// One scenario: the file to write, the two URLs the getters must return, and the log texts to look
// for.
struct ConfigCase {
  std::string name;
  std::optional<std::string> file;  // nullopt: no file
  std::string serviceUrl;
  std::string managementUrl;
  // Checked in order: each search starts where the previous line was found, so a line logged
  // before its predecessor counts as missing.
  std::vector<std::string> logged;     // lines that must appear, in this order
  std::vector<std::string> notLogged;  // texts that must not appear
};

// Wraps server entries in a kumuloConfig root and a servers element; a non-empty rootAttributes
// must begin with a space, so " mode=\"test\"" gives <kumuloConfig mode="test">.
std::string Config(const std::string& rootAttributes, const std::string& entries) {
  return "<?xml version=\"1.0\"?>\n<kumuloConfig" + rootAttributes + ">\n  <servers>\n" + entries +
         "  </servers>\n</kumuloConfig>\n";
}

const std::string kProd =
    "<server name=\"prod\" url=\"https://prod.example\" ahapi=\"https://prod.example/ahapi\"/>\n";
// Its port and its management host both differ from the service host, so the expectations show
// which attribute fed which getter.
const std::string kTest =
    "<server name=\"test\" url=\"https://test.example:8443\" "
    "ahapi=\"https://mgmt.example/admin\"/>\n";

TEST(KumuloServiceConfigTest, ReadsTheEntryNamedByTheModeOrKeepsTheDefaults) {
  const std::string getting = "Getting Kumulo service configuration.";
  const std::string loaded = "Loaded Kumulo service configuration.";
  const std::string notFound = "Failed to find requested mode in list of servers.";
  const std::vector<ConfigCase> cases = {
      {"no file", std::nullopt, kDefaultUrl, kDefaultManagement, {getting}, {loaded}},
      {"not well-formed",
       std::string("<kumuloConfig mode=\"test\"><servers>"),
       kDefaultUrl,
       kDefaultManagement,
       {getting},
       {loaded}},
      {"mode found",
       Config(" mode=\"test\"", kProd + kTest),
       "https://test.example:8443",
       "https://mgmt.example/admin",
       {getting, loaded, "Requested mode is test",
        "Found server config entry named prod for https://prod.example",
        "Found server config entry named test for https://test.example:8443",
        "Using server https://test.example:8443 for requested test"},
       {notFound}},
      {"later of two equal names wins",
       Config(" mode=\"test\"", kTest + "<server name=\"test\" url=\"https://second.example\" "
                                        "ahapi=\"https://second.example/m\"/>\n"),
       "https://second.example",
       "https://second.example/m",
       {"Using server https://second.example for requested test"},
       {}},
      {"entry without ahapi is skipped",
       Config(" mode=\"test\"", kProd + "<server name=\"test\" url=\"https://test.example\"/>\n"),
       kDefaultUrl,
       kDefaultManagement,
       {notFound},
       {"named test"}},
      {"entries without a mode",
       Config("", kProd + kTest),
       kDefaultUrl,
       kDefaultManagement,
       {"Found server config entry named test", notFound},
       {"Requested mode"}},
      {"mode without a complete entry",
       Config(" mode=\"test\"", "<server name=\"test\" url=\"https://t\"/>\n"),
       kDefaultUrl,
       kDefaultManagement,
       {"Requested mode is test"},
       {notFound, "Found server"}},
      {"mode differs in case",
       Config(" mode=\"Test\"", kTest),
       kDefaultUrl,
       kDefaultManagement,
       {notFound},
       {"Using server"}},
      {"any element counts, comments do not",
       Config(" mode=\"alt\"",
              "<!-- a comment -->\n<anything name=\"alt\" url=\"https://alt.example\" "
              "ahapi=\"https://alt.example/a\"/>\n"),
       "https://alt.example",
       "https://alt.example/a",
       {"Using server https://alt.example for requested alt"},
       {}},
      {"another document element",
       std::string("<otherConfig mode=\"test\"><servers>" + kTest + "</servers></otherConfig>"),
       kDefaultUrl,
       kDefaultManagement,
       {loaded},
       {"Requested mode"}},
  };
  // Maps case names to the reason expected inside Problem(); every other case, including a missing
  // file or a missing entry, expects an empty problem.
  const std::map<std::string, std::string> unusable = {
      {"not well-formed", "cannot be used (Start-end tags mismatch, at byte 34)"},
      {"another document element", "has no \"kumuloConfig\" root element"},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::TempDir dir;
    // Points the system directory at the fresh temporary one, so each case sees only the file it
    // writes, or none.
    TestSupport::ScopedEnv systemDir("OX70SVC_SYSTEM_DIR", dir.path());
    if (c.file) dir.Write("Oxlo.Kumulo.Service.config", *c.file);
    // Capture starts before the config is built, because the constructor is what reads the file
    // and logs.
    TestSupport::LogCapture log;

    KumuloServiceConfig config;

    EXPECT_EQ(config.GetServiceUrl(), c.serviceUrl);
    EXPECT_EQ(config.GetManagementUrl(), c.managementUrl);
    const std::string text = log.Text();
    size_t at = 0;
    for (const std::string& line : c.logged) {
      size_t found = text.find(line, at);
      EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
      // The next search starts at this match's start, not its end.
      if (found != std::string::npos) at = found;
    }
    // Unlike the ordered lines, these are looked for anywhere in the captured text.
    for (const std::string& absent : c.notLogged)
      EXPECT_EQ(text.find(absent), std::string::npos) << "unexpected: " << absent << "\n" << text;

    // A file that is there but unusable is named (start-up reports it); an absent one is not.
    const auto problem = unusable.find(c.name);
    if (problem == unusable.end()) {
      EXPECT_EQ(config.Problem(), "");
    } else {
      // The message quotes the full path, gives the reason and names the default server that is
      // used instead.
      EXPECT_EQ(config.Problem(),
                "service configuration \"" + dir.File("Oxlo.Kumulo.Service.config") + "\" " +
                    problem->second + "; the default server " + kDefaultUrl + " is used");
    }
  }
}

// The example an install lays down where no configuration exists yet: a fresh install talks to the
// default server, chosen through the example's own entry (the one an operator edits).
TEST(KumuloServiceConfigTest, TheShippedExampleNamesTheDefaultServer) {
  // The runner must set this to the source tree; without it the test stops here.
  const char* source = std::getenv("OX70SVC_SOURCE_DIR");
  ASSERT_NE(nullptr, source);
  std::ifstream in(std::string(source) + "/packaging/Oxlo.Kumulo.Service.config.example");
  ASSERT_TRUE(in.good());
  TestSupport::TempDir dir;
  TestSupport::ScopedEnv systemDir("OX70SVC_SYSTEM_DIR", dir.path());
  // The example is copied verbatim under the name the config reads, so the test sees exactly what
  // a fresh install would.
  dir.Write("Oxlo.Kumulo.Service.config",
            std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  TestSupport::LogCapture log;

  KumuloServiceConfig config;

  EXPECT_EQ(config.GetServiceUrl(), kDefaultUrl);
  EXPECT_EQ(config.GetManagementUrl(), kDefaultManagement);
  EXPECT_EQ(config.Problem(), "");
  // Only the prefix is matched; the mode name is whatever the example's own entry is called.
  EXPECT_NE(log.Text().find("Using server " + kDefaultUrl + " for requested "), std::string::npos)
      << log.Text();
}

// What cannot be a configuration file (a FIFO, a folder, a file far larger than a few servers) is
// named and the default server used; a FIFO does not hang the start (the alarm ends the test if
// the open waits for a writer).
TEST(KumuloServiceConfigTest, WhatIsNotASmallRegularFileIsNamedWithoutBlocking) {
  const std::string name = "Oxlo.Kumulo.Service.config";
  const struct {
    const char* what;
    std::string reason;
  } cases[] = {
      {"fifo", "not a regular file (a FIFO)"},
      {"folder", "not a regular file (a folder)"},
      {"large", "larger than " + std::to_string(KumuloServiceConfig::kMaxFileSize) + " bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestSupport::TempDir dir;
    TestSupport::ScopedEnv systemDir("OX70SVC_SYSTEM_DIR", dir.path());
    const std::string path = dir.File(name);
    if (std::string(c.what) == "fifo") {
      // Opening a FIFO for reading blocks until a writer appears, which is the hang this case
      // guards against.
      ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    } else if (std::string(c.what) == "folder") {
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    } else {
      // A well-formed document followed by kMaxFileSize spaces: the XML alone would be usable, so
      // only the size can make it fail.
      dir.Write(name, Config(" mode=\"test\"", kTest) +
                          std::string(KumuloServiceConfig::kMaxFileSize, ' '));
    }
    TestSupport::LogCapture log;
    // If the constructor is still blocked after ten seconds, SIGALRM's default action ends the
    // process; alarm(0) cancels it once construction returns.
    alarm(10);
    KumuloServiceConfig config;
    alarm(0);
    EXPECT_EQ(config.GetServiceUrl(), kDefaultUrl);
    EXPECT_EQ(config.GetManagementUrl(), kDefaultManagement);
    EXPECT_EQ(config.Problem(), "service configuration \"" + path + "\" cannot be used (" +
                                    c.reason + "); the default server " + kDefaultUrl + " is used");
    // Unlike a missing file, an unusable one also logs that loading failed.
    EXPECT_NE(log.Text().find("Kumulo service configuration failed to load."), std::string::npos);
  }
}

}  // namespace
}  // namespace KumuloClientLib
