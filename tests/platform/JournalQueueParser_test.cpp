#include "platform/JournalQueueParser.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>

#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

using TestSupport::ReadFile;
using TestSupport::ScopedEnv;
using TestSupport::TempDir;
using ZDQExt::JournalQueueParser;

TEST(JournalQueueParserTest, AppliedVerbsAreAppendedOneLineEachInOrder) {
  TempDir dataset;
  JournalQueueParser parser;
  EXPECT_EQ(1, parser.VerbReceived(R"({"verb":"a"})", dataset.path(), false));
  EXPECT_EQ(1, parser.VerbReceived(R"({"verb":"b"})", dataset.path() + "/", false));
  EXPECT_EQ("{\"verb\":\"a\"}\n{\"verb\":\"b\"}\n", ReadFile(dataset.File("applied-verbs.journal")));
  EXPECT_FALSE(std::filesystem::exists(dataset.File("failed-verbs.journal")));
}

TEST(JournalQueueParserTest, FailedVerbsAreRecordedWithTheirCode) {
  TempDir dataset;
  JournalQueueParser parser;
  parser.NotifyFailedVerb("B2", 114, dataset.path());
  parser.NotifyFailedVerb("A1", -3, dataset.path());
  EXPECT_EQ("B2\t114\nA1\t-3\n", ReadFile(dataset.File("failed-verbs.journal")));
  EXPECT_FALSE(std::filesystem::exists(dataset.File("applied-verbs.journal")));
}

TEST(JournalQueueParserTest, LineBreaksInsideAnEntryCannotSplitIt) {
  TempDir dataset;
  JournalQueueParser parser;
  // A narrowed character such as U+010A leaves a raw LF byte inside a JSON string.
  parser.VerbReceived(std::string("{\"n\":\"x\ny\r\"}"), dataset.path(), false);
  parser.NotifyFailedVerb("id\twith\nbreaks", 114, dataset.path());
  EXPECT_EQ("{\"n\":\"x\\ny\\r\"}\n", ReadFile(dataset.File("applied-verbs.journal")));
  EXPECT_EQ("id\\twith\\nbreaks\t114\n", ReadFile(dataset.File("failed-verbs.journal")));
}

TEST(JournalQueueParserTest, UnwritableDatasetFolderThrowsInsteadOfReportingSuccess) {
  TempDir base;
  JournalQueueParser parser;
  const std::string missing = base.File("no-such-folder");
  EXPECT_THROW(parser.VerbReceived("{}", missing, false), std::system_error);
  EXPECT_THROW(parser.NotifyFailedVerb("A", 114, missing), std::system_error);
  EXPECT_THROW(parser.VerbReceived("{}", "", false), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(JournalQueueParserTest, AWriteThatRunsOutOfSpaceLeavesNoPartialLine) {
  TempDir dataset;
  JournalQueueParser parser;
  parser.VerbReceived("first", dataset.path(), false);
  const std::string journal = dataset.File("applied-verbs.journal");
  const auto sizeBefore = std::filesystem::file_size(journal);

  // Cap the file size a few bytes beyond the current end: the next write is cut short.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old));
  rlimit capped = old;
  capped.rlim_cur = sizeBefore + 4;
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &capped));
  bool threw = false;
  try {
    parser.VerbReceived(std::string(100, 'x'), dataset.path(), false);
  } catch (const std::system_error&) {
    threw = true;
  }
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_TRUE(threw);
  EXPECT_EQ("first\n", ReadFile(journal));
}

TEST(QueueParserCreateTest, BuiltInParserUnlessAPluginIsNamed) {
  {
    ScopedEnv unset("OX70SVC_QUEUE_PARSER", std::nullopt);
    auto parser = ZDQExt::QueueParser::Create();
    EXPECT_NE(nullptr, dynamic_cast<JournalQueueParser*>(parser.get()));
  }
  {
    ScopedEnv empty("OX70SVC_QUEUE_PARSER", std::string());
    auto parser = ZDQExt::QueueParser::Create();
    EXPECT_NE(nullptr, dynamic_cast<JournalQueueParser*>(parser.get()));
  }
  TempDir dir;
  const std::string missing = dir.File("missing-plugin.so");
  ScopedEnv named("OX70SVC_QUEUE_PARSER", missing);
  try {
    ZDQExt::QueueParser::Create();
    ADD_FAILURE() << "a missing plugin must not fall back to the built-in parser";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find(missing)) << e.what();
  }
}

}  // namespace
