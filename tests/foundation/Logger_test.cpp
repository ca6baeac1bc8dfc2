// Label: threaded
#include "foundation/Logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/TempDir.h"

namespace {

using LoggingLib::Logger;
using TestSupport::ReadFile;
using TestSupport::TempDir;

// The file's lines, each of which must end in CR LF.
std::vector<std::string> Lines(const std::string& path) {
  std::string content = ReadFile(path);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find("\r\n", start);
    EXPECT_NE(end, std::string::npos) << "line without CR LF at offset " << start;
    if (end == std::string::npos) break;
    lines.push_back(content.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// The message part of a line: what follows "..., tid: N, ".
std::string Message(const std::string& line) {
  static const std::regex prefix(R"(^\d{2}/\d{2}/\d{4} \d{2}:\d{2}:\d{2}\.\d{3}, tid: \d+, )");
  std::smatch m;
  if (!std::regex_search(line, m, prefix)) return "<bad prefix: " + line + ">";
  return m.suffix();
}

TEST(LoggerTest, WritesTheLineFormatWithCrLf) {
  TempDir dir;
  std::string path = dir.File("log.txt");
  Logger logger;
  logger.Open(path, 7, 15);
  logger.LogCategory8("Verb service starting");
  logger.Log(1, 4, "uri=%s retry=%d", "https://host/api/%d?x=1", 2);
  logger.Flush();

  std::string content = ReadFile(path);
  std::vector<std::string> lines = Lines(path);
  ASSERT_EQ(lines.size(), 2u) << content;
  std::string tid = std::to_string(UtilsLib::CurrentThreadId());
  const std::regex line(
      R"(^(\d{2})/(\d{2})/(\d{4}) (\d{2}):(\d{2}):(\d{2})\.(\d{3}), tid: (\d+), (.*)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, line)) << lines[0];
  EXPECT_GE(std::stoi(m[1]), 1);
  EXPECT_LE(std::stoi(m[1]), 31);
  EXPECT_GE(std::stoi(m[2]), 1);
  EXPECT_LE(std::stoi(m[2]), 12);
  EXPECT_EQ(m[8], tid);
  EXPECT_EQ(m[9], "Verb service starting");
  EXPECT_EQ(Message(lines[1]), "uri=https://host/api/%d?x=1 retry=2");
  EXPECT_EQ(content.find('\n'), content.find("\r\n") + 1);  // no bare LF, no BOM
  EXPECT_EQ(content[0], lines[0][0]);
  EXPECT_EQ(Logger::LogTimestamp().size(), 23u);
}

TEST(LoggerTest, MasksFilterLines) {
  struct Case {
    uint32_t traceMask, categoryMask, traceBits, categoryBits;
    bool written;
  } cases[] = {
      {7, 15, 1, 8, true},                         // "Verb service starting"
      {7, 15, 8, 4, false},                        // HTTP dump needs trace bit 8
      {15, 15, 8, 4, true}, {1, 8, 1, 2, false},   // category 2 not enabled
      {1, 8, 4, 4, false},  {7, 15, 5, 4, true},   // several bits: all must be set
      {4, 15, 5, 4, false}, {0, 15, 1, 8, false},  // trace mask 0: nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "masks " << c.traceMask << "/" << c.categoryMask << " bits "
                                    << c.traceBits << "/" << c.categoryBits);
    TempDir dir;
    Logger logger;
    logger.Open(dir.File("log.txt"), c.traceMask, c.categoryMask);
    EXPECT_EQ(logger.IsEnabled(c.traceBits, c.categoryBits), c.written);
    logger.Log(c.traceBits, c.categoryBits, "line");
    logger.Flush();
    EXPECT_EQ(Lines(dir.File("log.txt")).size(), c.written ? 1u : 0u);
  }
}

TEST(LoggerTest, WrappersUseTraceOneAndTheirCategory) {
  TempDir dir;
  Logger logger;
  logger.Open(dir.File("log.txt"), 1, 2);
  logger.LogCategory8("eight");
  logger.LogCategory2("two %d", 2);
  logger.LogCategory1("one");
  logger.Flush();
  std::vector<std::string> lines = Lines(dir.File("log.txt"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Message(lines[0]), "two 2");
}

TEST(LoggerTest, SecondOpenChangesNothing) {
  TempDir dir;
  Logger logger;
  logger.Open(dir.File("first.txt"), 1, 8);
  uint32_t writer = logger.GetThreadId();
  logger.Open(dir.File("second.txt"), 15, 15);
  EXPECT_EQ(logger.GetThreadId(), writer);
  logger.Log(4, 4, "error");
  logger.LogCategory8("progress");
  logger.Flush();
  EXPECT_EQ(ReadFile(dir.File("second.txt")), "");
  std::vector<std::string> lines = Lines(dir.File("first.txt"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Message(lines[0]), "progress");
}

TEST(LoggerTest, UnopenablePathLeavesLoggingOff) {
  TempDir dir;
  Logger logger;
  logger.Open(dir.File("no-such-folder/log.txt"), 7, 15);
  EXPECT_FALSE(logger.IsStarted());
  EXPECT_FALSE(logger.IsEnabled(1, 8));
  logger.LogCategory8("dropped");
  logger.Flush();                           // returns at once
  logger.Open(dir.File("log.txt"), 7, 15);  // a later Open may still succeed
  logger.LogCategory8("kept");
  logger.Flush();
  ASSERT_EQ(Lines(dir.File("log.txt")).size(), 1u);
}

// A FIFO in place of the log file: without a reader the open does not wait for one (the start
// would hang) and logging stays off; with a reader the lines go to it.
TEST(LoggerTest, AFifoAsTheLogFileHangsNothing) {
  TempDir dir;
  const std::string fifo = dir.File("log.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  {
    Logger logger;
    auto opened = std::async(std::launch::async, [&] { logger.Open(fifo, 7, 15); });
    const bool returned = opened.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    if (!returned) {
      const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // lets the open go on
      opened.wait();
      if (reader >= 0) close(reader);
    }
    EXPECT_TRUE(returned) << "Open waited for a reader of the FIFO";
    if (returned) {
      EXPECT_FALSE(logger.IsEnabled(1, 8));
    }
  }

  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  {
    Logger logger;
    logger.Open(fifo, 7, 15);
    logger.LogCategory8("through the pipe");
    logger.Flush();
  }
  char buffer[512];
  const ssize_t n = read(reader, buffer, sizeof buffer);
  close(reader);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buffer, static_cast<size_t>(n)).find("through the pipe"),
            std::string::npos);
}

TEST(LoggerTest, LongLinesAreCutTo4094Characters) {
  TempDir dir;
  Logger logger;
  logger.Open(dir.File("log.txt"), 7, 15);
  std::string big(5000, 'x');
  logger.LogCategory8("%s", big.c_str());
  std::string exact(4094 - 23 - 2 - 5 - std::to_string(UtilsLib::CurrentThreadId()).size() - 2,
                    'y');
  logger.LogCategory8("%s", exact.c_str());
  logger.Flush();
  std::string content = ReadFile(dir.File("log.txt"));
  std::vector<std::string> lines = Lines(dir.File("log.txt"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 4094u);
  EXPECT_EQ(lines[1].size(), 4094u);
  EXPECT_EQ(Message(lines[1]), exact);
  EXPECT_EQ(content.size(), 2u * (4094 + 2));
}

// Outside text (a VerbId, a path, a response body) holding line breaks must not be able to write
// what reads as a log line of its own: one call, one line, its control characters escaped.
TEST(LoggerTest, ControlCharactersInOutsideTextAreEscapedSoOneCallMakesOneLine) {
  struct Case {
    std::string data;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"v1\r\n05/03/2015 14:07:09.031, tid: 1, Verb service stopping",
       "v1\\r\\n05/03/2015 14:07:09.031, tid: 1, Verb service stopping"},
      {"lone\nfeed", "lone\\nfeed"},
      {"lone\rreturn", "lone\\rreturn"},
      {"tab\there", "tab\\there"},
      {std::string("bell\x07") + "esc\x1b" + "del\x7f" + "end", "bell\\x07esc\\x1bdel\\x7fend"},
      {"C:\\data\\set \xc3\xa9", "C:\\data\\set \xc3\xa9"},  // backslashes and UTF-8 stay
  };
  TempDir dir;
  Logger logger;
  logger.Open(dir.File("log.txt"), 7, 15);
  for (const Case& c : cases) logger.LogCategory8("verb %s done", c.data.c_str());
  logger.LogCategory8("fixed text\r\nwith a break");
  logger.Flush();
  std::vector<std::string> lines = Lines(dir.File("log.txt"));
  ASSERT_EQ(lines.size(), cases.size() + 1) << ReadFile(dir.File("log.txt"));
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(Message(lines[i]), "verb " + cases[i].written + " done");
  }
  EXPECT_EQ(Message(lines.back()), "fixed text\\r\\nwith a break");
}

TEST(LoggerTest, EscapedLongLineIsCutWithoutSplittingAnEscape) {
  TempDir dir;
  Logger logger;
  logger.Open(dir.File("log.txt"), 7, 15);
  logger.LogCategory8("%s", std::string(5000, '\n').c_str());
  logger.Flush();
  std::string content = ReadFile(dir.File("log.txt"));
  std::vector<std::string> lines = Lines(dir.File("log.txt"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LE(lines[0].size(), 4094u);
  EXPECT_GE(lines[0].size(), 4093u);
  std::string message = Message(lines[0]);
  ASSERT_EQ(message.size() % 2, 0u);
  for (size_t i = 0; i < message.size(); i += 2) ASSERT_EQ(message.substr(i, 2), "\\n") << i;
  EXPECT_EQ(content.size(), lines[0].size() + 2);
}

// Outside text is UTF-8 (a verb's name, a VerbId, a diagnosis's message): a line cut at its
// longest keeps each character whole, wherever in a character the limit falls, also when an escape
// before it took room.
TEST(LoggerTest, LongLineIsCutWithoutSplittingACharacter) {
  struct Sent {
    std::string head;  // what the message starts with, as written to the line
    std::string character;
    std::string text;
  };
  std::vector<Sent> sent;
  for (const std::string character : {"\xC3\xA9", "\xE4\xB8\x80", "\xF0\x9F\x98\x80"}) {
    for (const bool escaped : {false, true}) {
      for (size_t shift = 0; shift < character.size(); ++shift) {
        Sent s{std::string(escaped ? "\\n" : "") + std::string(shift, 'p'), character, ""};
        s.text = std::string(escaped ? "\n" : "") + std::string(shift, 'p');
        while (s.text.size() < Logger::kMaxLineLength + 8) s.text += character;
        sent.push_back(s);
      }
    }
  }
  TempDir dir;
  Logger logger;
  logger.Open(dir.File("log.txt"), 7, 15);
  for (const Sent& s : sent) logger.LogCategory8("%s", s.text.c_str());
  logger.Flush();
  const std::vector<std::string> lines = Lines(dir.File("log.txt"));
  ASSERT_EQ(lines.size(), sent.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(lines[i].size(), Logger::kMaxLineLength);
    EXPECT_GT(lines[i].size() + sent[i].character.size(), Logger::kMaxLineLength)
        << "more than the character cut lost";
    const std::string message = Message(lines[i]);
    ASSERT_EQ(message.compare(0, sent[i].head.size(), sent[i].head), 0);
    const std::string rest = message.substr(sent[i].head.size());
    EXPECT_EQ(rest.size() % sent[i].character.size(), 0u) << "a character cut to a byte";
    std::string whole;
    while (whole.size() < rest.size()) whole += sent[i].character;
    EXPECT_TRUE(rest == whole) << "not the characters sent";
  }
}

TEST(LoggerTest, EscapeControlCharactersMatchesTheLogLine) {
  EXPECT_EQ(Logger::EscapeControlCharacters("a\r\nb\tc\x01"), "a\\r\\nb\\tc\\x01");
  EXPECT_EQ(Logger::EscapeControlCharacters("plain /path with blanks"), "plain /path with blanks");
}

TEST(LoggerTest, StopWritesEveryQueuedLineFromEveryThread) {
  TempDir dir;
  Logger logger;
  logger.Open(dir.File("log.txt"), 7, 15);
  constexpr int kThreads = 4, kPerThread = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kPerThread; ++i) logger.LogCategory8("thread %d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  logger.Stop();
  logger.LogCategory8("after the stop");  // stays in memory
  logger.Flush();                         // and does not hang

  std::vector<std::string> lines = Lines(dir.File("log.txt"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(Message(line).c_str(), "thread %d line %d", &t, &i), 2) << line;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(i, next[t]) << "lines of one thread out of order";
    next[t] = i + 1;
  }
}

TEST(LoggerTest, AppendsToAnExistingFile) {
  TempDir dir;
  std::string path = dir.Write("log.txt", "earlier line\r\n");
  {
    Logger logger;
    logger.Open(path, 7, 15);
    logger.LogCategory8("new line");
  }  // the destructor stops the writer after writing the queue
  std::vector<std::string> lines = Lines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_EQ(Message(lines[1]), "new line");
}

// The log holds verb texts: it is made readable by its owner only, as the journals and the store
// are, whatever the umask of the process (022 when run by hand, outside the unit).
TEST(LoggerTest, ANewLogFileIsOwnerOnlyWhateverTheUmask) {
  TempDir dir;
  const std::string path = dir.File("log.txt");
  const mode_t oldMask = ::umask(022);
  {
    Logger logger;
    logger.Open(path, 7, 15);
    logger.LogCategory8("a verb's text");
  }
  ::umask(oldMask);
  struct stat st {};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777u);
  ASSERT_EQ(1u, Lines(path).size());
}

TEST(LoggerTest, InstanceIsOneLoggerForEveryThread) {
  Logger* seen[2] = {};
  std::thread a([&] { seen[0] = &Logger::Instance(); });
  std::thread b([&] { seen[1] = &Logger::Instance(); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], &Logger::Instance());
  EXPECT_FALSE(Logger::Instance().IsEnabled(1, 8));  // never opened in this test program
}

}  // namespace
