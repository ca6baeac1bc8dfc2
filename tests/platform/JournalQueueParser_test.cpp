#include "platform/JournalQueueParser.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <thread>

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

// A kill in the middle of an append leaves an entry without its line end; the next append must
// not glue its own entry onto it.
TEST(JournalQueueParserTest, AnEntryCutShortByACrashIsDroppedWhenTheJournalIsNextOpened) {
  const std::string bigTorn(200 * 1024, 'x');  // longer than one read of the tail
  struct Case {
    const char* name;
    std::string before;  // the journal as a crash left it
    std::string kept;    // what stays of it
  } const cases[] = {
      {"complete entries only", "{\"a\":1}\n{\"b\":2}\n", "{\"a\":1}\n{\"b\":2}\n"},
      {"torn after complete entries", "{\"a\":1}\n{\"b\":", "{\"a\":1}\n"},
      {"torn first entry", "{\"big\":\"xxx", ""},
      {"long torn entry", "{\"a\":1}\n" + bigTorn, "{\"a\":1}\n"},
      {"long complete entry, then torn", bigTorn + "\n{", bigTorn + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dataset;
    dataset.Write("applied-verbs.journal", c.before);
    dataset.Write("failed-verbs.journal", c.before);
    JournalQueueParser parser;
    EXPECT_EQ(1, parser.VerbReceived(R"({"next":true})", dataset.path(), false));
    parser.NotifyFailedVerb("F1", 114, dataset.path());
    EXPECT_EQ(c.kept + "{\"next\":true}\n", ReadFile(dataset.File("applied-verbs.journal")));
    EXPECT_EQ(c.kept + "F1\t114\n", ReadFile(dataset.File("failed-verbs.journal")));
  }
}

// Another writer's entry that is still being appended is not a torn entry: the append waits for
// the writer's lock instead of cutting that entry off.
TEST(JournalQueueParserTest, AnAppendWaitsForAnotherWritersUnfinishedEntry) {
  TempDir dataset;
  const std::string journal = dataset.Write("applied-verbs.journal", "{\"a\":1}\n");
  const int other = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_LE(0, other);
  ASSERT_EQ(0, ::flock(other, LOCK_EX));
  ASSERT_EQ(6, ::write(other, "{\"b\":2", 6));

  std::thread appender([&] { JournalQueueParser().VerbReceived("{\"c\":3}", dataset.path(), false); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(2, ::write(other, "}\n", 2));
  ::flock(other, LOCK_UN);
  ::close(other);
  appender.join();
  EXPECT_EQ("{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n", ReadFile(journal));
}

TEST(JournalQueueParserTest, NewJournalsAreOwnerOnlyWhateverTheUmask) {
  TempDir dataset;
  const mode_t oldMask = ::umask(0);
  JournalQueueParser parser;
  parser.VerbReceived("{}", dataset.path(), false);
  parser.NotifyFailedVerb("F1", 114, dataset.path());
  ::umask(oldMask);
  for (const char* name : {"applied-verbs.journal", "failed-verbs.journal"}) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(0, ::stat(dataset.File(name).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
  }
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
