/*
 * Tests that QueueParser::Create loads the plugin library named by OX70SVC_QUEUE_PARSER and
 * forwards each call to it in order. The test plugin records its calls in the file named by
 * OX70SVC_TEST_PLUGIN_LOG, and that record is checked against the calls made. The plugin's answers
 * 1 and 0 come back as results, while any other answer raises a runtime_error. A plugin that
 * cannot be loaded or used also raises a runtime_error that names its path and the reason.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "platform/PluginQueueParser.h"
#include "platform/QueueParser.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

using TestSupport::ReadFile;
using TestSupport::ScopedEnv;
using TestSupport::TempDir;

// With OX70SVC_BINARY_DIR unset, the name "x" gives "./test_plugins/x.so".
std::string PluginPath(const std::string& name) {
  const char* bin = std::getenv("OX70SVC_BINARY_DIR");
  return std::string(bin != nullptr ? bin : ".") + "/test_plugins/" + name + ".so";
}

// 1 applied, 0 refused; any other result leaves the outcome unknown and is an error, never a
// refusal (which would drop the verb for good).
TEST(QueueParserPluginTest, PluginIsCalledInOrderAndOnlyDocumentedResultsCount) {
  TempDir dir;
  const std::string log = dir.File("calls.log");
  ScopedEnv logEnv("OX70SVC_TEST_PLUGIN_LOG", log);
  ScopedEnv pluginEnv("OX70SVC_QUEUE_PARSER", PluginPath("ox70svc_test_queue_parser"));
  {
    auto parser = ZDQExt::QueueParser::Create();
    parser->NotifyFailedVerb("F1", 114, "/data/co");
    EXPECT_EQ(1, parser->VerbReceived(R"({"v":1})", "/data/co", false));
    EXPECT_EQ(0, parser->VerbReceived(R"({"v":"refuse-me"})", "/data/co", false));
    try {
      // The plugin answers 7 here, and the error must name both that result and the plugin's path.
      parser->VerbReceived(R"({"v":"garbage-result"})", "/data/co", false);
      ADD_FAILURE() << "an undocumented result passed as an answer";
    } catch (const std::runtime_error& e) {
      const std::string text = e.what();
      EXPECT_NE(std::string::npos, text.find("undocumented result 7")) << text;
      EXPECT_NE(std::string::npos, text.find(PluginPath("ox70svc_test_queue_parser"))) << text;
    }
    // The parser must keep forwarding verbs after a call has raised an error.
    EXPECT_EQ(1, parser->VerbReceived(R"({"v":2})", "/data/co", false));
  }
  EXPECT_EQ(
      "create\n"
      "failed F1 114 /data/co\n"
      "verb 0 /data/co {\"v\":1}\n"
      "verb 0 /data/co {\"v\":\"refuse-me\"}\n"
      "verb 0 /data/co {\"v\":\"garbage-result\"}\n"
      "verb 0 /data/co {\"v\":2}\n"
      "destroy\n",
      ReadFile(log));
}

TEST(QueueParserPluginTest, PluginsThatCannotBeUsedAreClearErrors) {
  TempDir dir;
  const std::string notALibrary = dir.Write("not-a-library.so", "just text");
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> version;
    std::optional<std::string> createFails;
    std::string expectedReason;
  };
  const Case cases[] = {
      {"missing file", dir.File("absent.so"), std::nullopt, std::nullopt, "absent.so"},
      {"not a library", notALibrary, std::nullopt, std::nullopt, "not-a-library.so"},
      {"missing function", PluginPath("ox70svc_test_queue_parser_incomplete"), std::nullopt,
       std::nullopt, "ox70svc_queue_parser_notify_failed_verb"},
      {"other interface version", PluginPath("ox70svc_test_queue_parser"), std::string("2"),
       std::nullopt, "interface version 2"},
      {"create fails", PluginPath("ox70svc_test_queue_parser"), std::nullopt, std::string("1"),
       "returned no parser"},
  };
  // Each case sets its switches inside the loop body, so a version or create-failure setting does
  // not carry into the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv version("OX70SVC_TEST_PLUGIN_VERSION", c.version);
    ScopedEnv createFails("OX70SVC_TEST_PLUGIN_CREATE_FAILS", c.createFails);
    ScopedEnv plugin("OX70SVC_QUEUE_PARSER", c.path);
    try {
      ZDQExt::QueueParser::Create();
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
      const std::string text = e.what();
      // Every error must name the plugin path as well as the reason for the failure.
      EXPECT_NE(std::string::npos, text.find(c.path)) << text;
      EXPECT_NE(std::string::npos, text.find(c.expectedReason)) << text;
    }
  }
}

}  // namespace
