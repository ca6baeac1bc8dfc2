// Label: threaded
#include "platform/JournalQueueParser.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/ProcessMemory.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {
// The next this many flushes (fsync) of this test program fail with EIO.
std::atomic<int> failingFlushes{0};
}  // namespace

// Stands in for the C library's fsync in this test program, so that a flush can be made to fail.
extern "C" int fsync(int fd) {
  if (failingFlushes.load() > 0) {
    --failingFlushes;
    errno = EIO;
    return -1;
  }
  using Fsync = int (*)(int);
  static const Fsync real = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}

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
  EXPECT_EQ("{\"verb\":\"a\"}\n{\"verb\":\"b\"}\n",
            ReadFile(dataset.File("applied-verbs.journal")));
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

// The longest entry a verb makes (a stored text of the longest kind the service hands over, every
// byte a line break and so escaped to two) torn just before its line end is cut back at the next
// append, so a crash can never leave a dataset's journal stuck; a tail one byte longer than any
// entry (kLongestEntry, which leaves room for a failure report of the longest VerbId) is no torn
// entry of this service and is refused, the file left as it is.
TEST(JournalQueueParserTest, TheLongestEntryTornByACrashIsCutBackAndNoLongerOne) {
  TempDir dataset;
  const std::string journal = dataset.Write("applied-verbs.journal", "{\"a\":1}\n");
  {
    std::ofstream out(journal, std::ios::binary | std::ios::app);
    const size_t breaks = 32 * 1024;  // line breaks escaped per block
    std::string block;
    for (size_t i = 0; i < breaks; ++i) block += "\\n";
    for (size_t done = 0; done < JournalQueueParser::kMaxVerbTextBytes; done += breaks)
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    ASSERT_TRUE(out.good());
  }
  ASSERT_EQ(8 + 2 * JournalQueueParser::kMaxVerbTextBytes, std::filesystem::file_size(journal));
  JournalQueueParser parser;
  EXPECT_EQ(1, parser.VerbReceived("{\"b\":2}", dataset.path(), false));
  EXPECT_EQ("{\"a\":1}\n{\"b\":2}\n", ReadFile(journal));

  const uintmax_t size = 16 + JournalQueueParser::kLongestEntry;
  std::filesystem::resize_file(journal, size);  // a tail of zero bytes, no line end
  try {
    parser.VerbReceived("{\"c\":3}", dataset.path(), false);
    ADD_FAILURE() << "a tail longer than any entry was cut";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("longer than any")) << e.what();
  }
  EXPECT_EQ(size, std::filesystem::file_size(journal));
}

// A verb text longer than the service hands over (a store of an earlier version may hold one)
// would make an entry longer than kLongestEntry, which a crash could tear beyond cutting back: it
// is refused, and nothing is written.
TEST(JournalQueueParserTest, AVerbTextLongerThanTheLimitIsRefusedUnwritten) {
  TempDir dataset;
  const std::string journal = dataset.Write("applied-verbs.journal", "{\"a\":1}\n");
  JournalQueueParser parser;
  const std::string atLimit(JournalQueueParser::kMaxVerbTextBytes, '\n');
  EXPECT_EQ(1, parser.VerbReceived(atLimit, dataset.path(), false));
  const uintmax_t size = std::filesystem::file_size(journal);
  ASSERT_EQ(8 + 2 * JournalQueueParser::kMaxVerbTextBytes + 1, size);
  // Escaped, these line breaks make an entry longer than kLongestEntry.
  const std::string over(JournalQueueParser::kMaxVerbTextBytes + 7, '\n');
  EXPECT_EQ(0, parser.VerbReceived(over, dataset.path(), false));
  EXPECT_EQ(size, std::filesystem::file_size(journal));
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

  std::thread appender(
      [&] { JournalQueueParser().VerbReceived("{\"c\":3}", dataset.path(), false); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(2, ::write(other, "}\n", 2));
  ::flock(other, LOCK_UN);
  ::close(other);
  appender.join();
  EXPECT_EQ("{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n", ReadFile(journal));
}

// A journal that another process keeps locked (a desktop user's own file under the journal's name,
// or a reader that never lets go) must not hold the service up for good: the append gives up after
// its wait, naming the file, appends nothing, and works again once the lock is released.
TEST(JournalQueueParserTest, AJournalLockedByAnotherProcessIsGivenUpAfterTheWait) {
  for (const char* name : {"applied-verbs.journal", "failed-verbs.journal"}) {
    SCOPED_TRACE(name);
    TempDir dataset;
    const std::string journal = dataset.Write(name, "{\"a\":1}\n");
    const int holder = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_LE(0, holder);
    ASSERT_EQ(0, ::flock(holder, LOCK_EX));

    const bool applied = std::string(name) == "applied-verbs.journal";
    JournalQueueParser parser(std::chrono::milliseconds(300));
    auto append = std::async(std::launch::async, [&]() -> std::string {
      try {
        if (applied) {
          parser.VerbReceived("{\"b\":2}", dataset.path(), false);
        } else {
          parser.NotifyFailedVerb("B2", 114, dataset.path());
        }
        return "appended while the journal was locked";
      } catch (const std::runtime_error& e) {
        return e.what();
      }
    });
    const bool ended = append.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    ::close(holder);  // lets a waiting append end in any case
    ASSERT_TRUE(ended) << "the append still waits for the lock";
    const std::string message = append.get();
    EXPECT_NE(std::string::npos, message.find(journal)) << message;
    EXPECT_EQ("{\"a\":1}\n", ReadFile(journal));

    if (applied) {
      EXPECT_EQ(1, parser.VerbReceived("{\"b\":2}", dataset.path(), false));
    } else {
      parser.NotifyFailedVerb("B2", 114, dataset.path());
    }
    EXPECT_EQ(applied ? "{\"a\":1}\n{\"b\":2}\n" : "{\"a\":1}\nB2\t114\n", ReadFile(journal));
  }
}

// A file under the journal's name whose last entry is far longer than any entry can be (here a
// sparse one, made in an instant) is never read all back. Without its line end that entry cannot
// be told from an append cut short, so the append refuses the file, naming it, instead of cutting
// it to nothing; with its line end the entry is whole and stands for no verb the service applied,
// and the verb is appended after it.
TEST(JournalQueueParserTest, ALastEntryLongerThanAnyEntryIsRefusedWithoutReadingItAll) {
  const struct {
    const char* name;
    bool lineEnd;  // whether the long last entry ends in a line end
  } cases[] = {{"applied-verbs.journal", false},
               {"failed-verbs.journal", false},
               // The last complete entry is read only as far as the new entry is long.
               {"applied-verbs.journal", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.lineEnd ? " with a line end" : " without a line end"));
    TempDir dataset;
    const std::string journal = dataset.Write(c.name, "{\"a\":1}\n");
    const off_t size = (off_t{1} << 40) + (c.lineEnd ? 1 : 0);
    if (::truncate(journal.c_str(), size) != 0) GTEST_SKIP() << "no sparse file of 1 TiB here";
    if (c.lineEnd) {
      const int fd = ::open(journal.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_LE(0, fd);
      ASSERT_EQ(1, ::pwrite(fd, "\n", 1, size - 1));
      ::close(fd);
    }

    auto append = std::async(std::launch::async, [&]() -> std::string {
      try {
        if (std::string(c.name) == "applied-verbs.journal") {
          JournalQueueParser().VerbReceived(R"({"$properties":{"SourceIdentifier":"B2"}})",
                                            dataset.path(), false);
        } else {
          JournalQueueParser().NotifyFailedVerb("B2", 114, dataset.path());
        }
        return "appended";
      } catch (const std::runtime_error& e) {
        return e.what();
      }
    });
    const bool ended = append.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!ended) {
      ASSERT_EQ(0, ::truncate(journal.c_str(), 0));  // ends the read that still runs
    }
    ASSERT_TRUE(ended) << "the append still reads the file";
    const std::string message = append.get();
    struct stat st {};
    ASSERT_EQ(0, ::stat(journal.c_str(), &st));
    if (c.lineEnd) {
      EXPECT_EQ("appended", message);
      EXPECT_EQ(size + 42, st.st_size) << "the entry is appended, nothing cut";
    } else {
      EXPECT_NE(std::string::npos, message.find(journal)) << message;
      EXPECT_EQ(size, st.st_size) << "the file was cut or written";
    }
  }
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

// A verb as the replay offers it: its JSON text with the source identifier among its properties.
std::string Verb(const std::string& id, const std::string& content) {
  return "{\"$properties\":{\"MD5\":\"00\",\"SourceIdentifier\":\"" + id +
         "\"},\"content\":" + content + ",\"verb\":\"Update\"}";
}

// Writes an entry of verb A1 to the journal `name` in `dataPath` (applies it, or reports its
// failure); returns the text of the refusal, "" when the entry was written.
std::string RefusalOf(JournalQueueParser& parser, const std::string& name,
                      const std::string& dataPath) {
  try {
    if (name == JournalQueueParser::kAppliedJournalName) {
      parser.VerbReceived(Verb("A1", "{}"), dataPath, false);
    } else {
      parser.NotifyFailedVerb("A1", 114, dataPath);
    }
    return "";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

// As the service stores it: "$properties" last.
std::string StoredVerb(const std::string& id, const std::string& content) {
  return "{\"verb\":\"Update\",\"mimeType\":\"application/json\",\"content\":" + content +
         ",\"$properties\":{\"MD5\":\"00\",\"SourceIdentifier\":\"" + id + "\"}}";
}

// A process killed after its append but before it recorded the verb as applied offers the verb
// again after its restart: that repeat of the whole last entry must not be applied twice, while any
// other verb, a repeat of an earlier entry or a verb sent again with the same identifier and other
// content included, is appended.
TEST(JournalQueueParserTest, OnlyARepeatOfTheWholeLastEntryIsSkipped) {
  const std::string a = Verb("A1", "{\"n\":1}");
  const std::string b = Verb("B2", "{\"n\":2}");
  const std::string bigB = Verb("B2", "{\"x\":\"" + std::string(200 * 1024, 'x') + "\"}");
  struct Case {
    const char* name;
    std::string before;   // the journal when the verb is offered
    std::string offered;  // the verb's text
    bool appended;        // whether its line is added
    std::string kept;     // what stays of `before`
  } const cases[] = {
      {"repeat of the last entry", a + "\n" + b + "\n", b, false, a + "\n" + b + "\n"},
      {"same identifier, other content", a + "\n" + b + "\n", Verb("B2", "{\"n\":22}"), true,
       a + "\n" + b + "\n"},
      {"same identifier, one byte more", a + "\n" + b + "\n", b + " ", true, a + "\n" + b + "\n"},
      {"last entry ends in the verb's text", a + "\n" + "x" + b + "\n", b, true,
       a + "\n" + "x" + b + "\n"},
      {"repeat of an earlier entry", a + "\n" + b + "\n", a, true, a + "\n" + b + "\n"},
      {"another verb", a + "\n", b, true, a + "\n"},
      {"repeat of the last entry before a torn one", a + "\n" + b + "\n{\"$prop", b, false,
       a + "\n" + b + "\n"},
      {"the torn entry's own verb", a + "\n" + b.substr(0, 20), b, true, a + "\n"},
      {"repeat of the only entry", b + "\n", b, false, b + "\n"},
      {"the only entry ends in the verb's text", "x" + b + "\n", b, true, "x" + b + "\n"},
      {"the only entry is shorter than the verb", b + "\n", "x" + b, true, b + "\n"},
      {"long repeat after another entry", a + "\n" + bigB + "\n", bigB, false,
       a + "\n" + bigB + "\n"},
      {"long repeat, the only entry", bigB + "\n", bigB, false, bigB + "\n"},
      {"long verb, same identifier, last byte other", a + "\n" + bigB + "\n",
       bigB.substr(0, bigB.size() - 1) + "]", true, a + "\n" + bigB + "\n"},
      {"repeat of a verb without an identifier", "{\"v\":1}\n", "{\"v\":1}", false, "{\"v\":1}\n"},
      {"empty journal", "", b, true, ""},
      {"last entry nested deeper than any verb", std::string(100000, '[') + "\n", b, true,
       std::string(100000, '[') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dataset;
    dataset.Write("applied-verbs.journal", c.before);
    EXPECT_EQ(1, JournalQueueParser().VerbReceived(c.offered, dataset.path(), false));
    const std::string after = ReadFile(dataset.File("applied-verbs.journal"));
    const std::string expected = c.kept + (c.appended ? c.offered + "\n" : "");
    // Compared as a flag: a failure would otherwise print the long entries whole.
    EXPECT_TRUE(expected == after) << "journal of " << after.size() << " bytes, expected "
                                   << expected.size() << ": " << after.substr(0, 300);
  }
}

// A verb of millions of small values is recognised from its properties without parsing its
// content: offering it costs about its own size, not the value tree's tens of bytes per value.
TEST(JournalQueueParserTest, AValueDenseVerbIsAppendedWithoutParsingItsContent) {
  if (TestSupport::kSanitized) GTEST_SKIP() << "peak memory under a sanitizer says nothing";
  std::string content = "[0";
  while (content.size() < 20 * 1000 * 1000) content += ",0";
  content += "]";
  const std::string verb = StoredVerb("D4", content);
  std::string().swap(content);
  TempDir dataset;
  dataset.Write("applied-verbs.journal", StoredVerb("C3", "1") + "\n");
  if (!TestSupport::ResetPeakResident()) GTEST_SKIP() << "the kernel does not reset the peak";
  const long long before = TestSupport::PeakResident();
  EXPECT_EQ(1, JournalQueueParser().VerbReceived(verb, dataset.path(), false));
  EXPECT_EQ(1, JournalQueueParser().VerbReceived(verb, dataset.path(), false));  // a repeat
  const long long grown = TestSupport::PeakResident() - before;
  // The text passed by value and the last entry read back.
  EXPECT_LT(grown, static_cast<long long>(3 * verb.size())) << "peak grew by " << grown;
  EXPECT_TRUE(StoredVerb("C3", "1") + "\n" + verb + "\n" ==
              ReadFile(dataset.File("applied-verbs.journal")));
}

// So does a failure report: one that a kill left complete before its count was stored is not
// written twice when it is made again first after the restart; any other report is written.
TEST(JournalQueueParserTest, OnlyARepeatOfTheLastFailureReportIsSkipped) {
  struct Case {
    const char* name;
    std::string before;  // the failed journal when the report is made
    std::string id;
    int32_t code;
    bool appended;
  } const cases[] = {
      {"repeat of the last report", "A1\t114\nF1\t114\n", "F1", 114, false},
      {"same verb, other code", "F1\t114\n", "F1", 115, true},
      {"repeat of an earlier report", "F1\t114\nG2\t114\n", "F1", 114, true},
      {"verb whose id ends the last one's", "XF1\t114\n", "F1", 114, true},
      {"repeat before a torn report", "F1\t114\nG2\t1", "F1", 114, false},
      {"empty journal", "", "F1", 114, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dataset;
    dataset.Write("failed-verbs.journal", c.before);
    JournalQueueParser().NotifyFailedVerb(c.id, c.code, dataset.path());
    const std::string complete = c.before.substr(0, c.before.rfind('\n') + 1);
    const std::string line = c.id + "\t" + std::to_string(c.code) + "\n";
    EXPECT_EQ(complete + (c.appended ? line : ""), ReadFile(dataset.File("failed-verbs.journal")));
  }
}

// A flush that fails leaves nothing that a later call goes by: the verb (or report) offered again
// is written once, whether the failed flush was that of a new entry (cut off again) or that of a
// repeat of the last entry (left as it is, and still the last).
TEST(JournalQueueParserTest, AFailedFlushNeitherLosesNorDoublesTheEntry) {
  const std::string a = Verb("A1", "{\"n\":1}");
  const std::string b = Verb("B2", "{\"n\":2}");
  for (const bool applied : {true, false}) {
    for (const bool repeat : {false, true}) {
      SCOPED_TRACE(std::string(applied ? "applied" : "failed") +
                   (repeat ? ", repeat" : ", new entry"));
      TempDir dataset;
      const char* name = applied ? "applied-verbs.journal" : "failed-verbs.journal";
      const std::string entry = applied ? b + "\n" : "B2\t114\n";
      const std::string before = (applied ? a + "\n" : "A1\t114\n") + (repeat ? entry : "");
      dataset.Write(name, before);
      JournalQueueParser parser;
      const auto offer = [&] {
        if (applied) {
          parser.VerbReceived(b, dataset.path(), false);
        } else {
          parser.NotifyFailedVerb("B2", 114, dataset.path());
        }
      };
      failingFlushes = 1;
      EXPECT_THROW(offer(), std::system_error);
      EXPECT_EQ(0, failingFlushes.load()) << "no flush was made";
      failingFlushes = 0;
      EXPECT_EQ(before, ReadFile(dataset.File(name)));
      offer();
      offer();
      EXPECT_EQ(repeat ? before : before + entry, ReadFile(dataset.File(name)));
    }
  }
}

// A second name of the journal's file (a hard link, which anyone who may write to the dataset
// folder can make to a file of the service's user kept elsewhere) is refused like a symbolic
// link: nothing is written to the file, through either name.
TEST(JournalQueueParserTest, AJournalWithASecondHardLinkIsRefused) {
  for (const char* name : {"applied-verbs.journal", "failed-verbs.journal"}) {
    for (const bool linkedFromOutside : {true, false}) {
      SCOPED_TRACE(std::string(name) +
                   (linkedFromOutside ? ", linked to an outside file" : ", linked from outside"));
      TempDir dataset;
      TempDir elsewhere;
      const std::string outside = elsewhere.File("kept");
      const std::string journal = dataset.File(name);
      if (linkedFromOutside) {
        elsewhere.Write("kept", "{\"kept\":1}\n");
        ASSERT_EQ(0, ::link(outside.c_str(), journal.c_str()));
      } else {
        dataset.Write(name, "{\"kept\":1}\n");
        ASSERT_EQ(0, ::link(journal.c_str(), outside.c_str()));
      }
      JournalQueueParser parser;
      const std::string refusal = RefusalOf(parser, name, dataset.path());
      EXPECT_NE(std::string::npos, refusal.find(journal)) << "refusal: " << refusal;
      EXPECT_NE(std::string::npos, refusal.find("hard link")) << "refusal: " << refusal;
      EXPECT_EQ("{\"kept\":1}\n", ReadFile(outside));

      // Once the other name is gone, the journal is the service's own again.
      ASSERT_EQ(0, ::unlink(outside.c_str()));
      EXPECT_EQ("", RefusalOf(parser, name, dataset.path()));
      EXPECT_EQ(
          std::string("{\"kept\":1}\n") +
              (std::string(name) == "failed-verbs.journal" ? "A1\t114\n" : Verb("A1", "{}") + "\n"),
          ReadFile(journal));
    }
  }
}

// Whatever a desktop user leaves in a dataset folder under a journal's name, the service appends
// to no file but a regular one of that name, and cuts nothing else short.
TEST(JournalQueueParserTest, AJournalNameThatIsNotARegularFileIsRefusedAndNotFollowed) {
  enum Kind { kLinkToFile, kDanglingLink, kLinkToFolder, kFolder, kFifo };
  const struct {
    const char* name;
    Kind kind;
  } cases[] = {{"symbolic link to a file", kLinkToFile},
               {"dangling symbolic link", kDanglingLink},
               {"symbolic link to a folder", kLinkToFolder},
               {"folder", kFolder},
               {"FIFO", kFifo}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dataset;
    TempDir elsewhere;
    // Without its line end, the target's last line looks like a torn entry to a journal.
    const std::string targetText = "root:x:0:0\nnot a journal";
    const std::string target = elsewhere.Write("target", targetText);
    const std::string missing = elsewhere.File("missing");
    for (const char* name : {"applied-verbs.journal", "failed-verbs.journal"}) {
      const std::string journal = dataset.File(name);
      switch (c.kind) {
        case kLinkToFile:
          ASSERT_EQ(0, ::symlink(target.c_str(), journal.c_str()));
          break;
        case kDanglingLink:
          ASSERT_EQ(0, ::symlink(missing.c_str(), journal.c_str()));
          break;
        case kLinkToFolder:
          ASSERT_EQ(0, ::symlink(elsewhere.path().c_str(), journal.c_str()));
          break;
        case kFolder:
          ASSERT_EQ(0, ::mkdir(journal.c_str(), 0700));
          break;
        case kFifo:
          ASSERT_EQ(0, ::mkfifo(journal.c_str(), 0600));
          break;
      }
    }
    JournalQueueParser parser;
    for (const char* name : {"applied-verbs.journal", "failed-verbs.journal"}) {
      SCOPED_TRACE(name);
      const std::string refusal = RefusalOf(parser, name, dataset.path());
      EXPECT_NE(std::string::npos, refusal.find(dataset.File(name))) << "refusal: " << refusal;
    }
    EXPECT_EQ(targetText, ReadFile(target));
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_EQ(std::vector<std::string>{"target"}, [&] {
      std::vector<std::string> names;
      for (const auto& entry : std::filesystem::directory_iterator(elsewhere.path())) {
        names.push_back(entry.path().filename());
      }
      return names;
    }());
  }
}

// The parser keeps a journal open between appends. What is done to the journal's name meanwhile
// (a rotation that renames it and creates a new one, a removal, a second name made to it) decides
// where the next entry goes: always to the file of that name, and never to a file with two names.
TEST(JournalQueueParserTest, AJournalRotatedOrRemovedBetweenAppendsIsOpenedAgainByItsName) {
  enum Change { kRenamedAndCreated, kRenamed, kRemoved, kLinkedElsewhere };
  const struct {
    const char* name;
    Change change;
  } cases[] = {{"renamed, a new file made in its place (logrotate's create)", kRenamedAndCreated},
               {"renamed, nothing in its place", kRenamed},
               {"removed", kRemoved},
               {"given a second name", kLinkedElsewhere}};
  for (const auto& c : cases) {
    for (const char* name : {"applied-verbs.journal", "failed-verbs.journal"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + name);
      const bool applied = std::string(name) == JournalQueueParser::kAppliedJournalName;
      TempDir dataset;
      TempDir elsewhere;
      const std::string journal = dataset.File(name);
      const std::string rotated = journal + ".1";
      JournalQueueParser parser;
      auto write = [&](const std::string& id) {
        if (applied) {
          parser.VerbReceived(Verb(id, "{}"), dataset.path(), false);
        } else {
          parser.NotifyFailedVerb(id, 114, dataset.path());
        }
      };
      auto entry = [&](const std::string& id) {
        return applied ? Verb(id, "{}") + "\n" : id + "\t114\n";
      };
      write("A1");
      switch (c.change) {
        case kRenamedAndCreated:
          ASSERT_EQ(0, ::rename(journal.c_str(), rotated.c_str()));
          dataset.Write(name, "");
          ASSERT_EQ(0, ::chmod(journal.c_str(), 0600));
          break;
        case kRenamed:
          ASSERT_EQ(0, ::rename(journal.c_str(), rotated.c_str()));
          break;
        case kRemoved:
          ASSERT_EQ(0, ::unlink(journal.c_str()));
          break;
        case kLinkedElsewhere:
          ASSERT_EQ(0, ::link(journal.c_str(), elsewhere.File("kept").c_str()));
          break;
      }
      if (c.change == kLinkedElsewhere) {
        EXPECT_THROW(write("B2"), std::runtime_error);
        EXPECT_EQ(entry("A1"), ReadFile(journal));
        continue;
      }
      write("B2");
      write("C3");
      EXPECT_EQ(entry("B2") + entry("C3"), ReadFile(journal));
      if (c.change != kRemoved) {
        EXPECT_EQ(entry("A1"), ReadFile(rotated));
      }
    }
  }
}

// Only the journal's own name is not followed: a dataset folder reached through a symbolic link
// is used as before.
TEST(JournalQueueParserTest, ADatasetFolderReachedThroughALinkIsUsed) {
  TempDir dataset;
  TempDir links;
  const std::string linked = links.File("dataset");
  ASSERT_EQ(0, ::symlink(dataset.path().c_str(), linked.c_str()));
  JournalQueueParser parser;
  EXPECT_EQ(1, parser.VerbReceived("{}", linked, false));
  parser.NotifyFailedVerb("F1", 114, linked);
  EXPECT_EQ("{}\n", ReadFile(dataset.File("applied-verbs.journal")));
  EXPECT_EQ("F1\t114\n", ReadFile(dataset.File("failed-verbs.journal")));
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
