#include "platform/JournalQueueParser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace ZDQExt {
namespace {

// Appends `text` with CR, LF (and TAB when `escapeTab`) written as backslash escapes.
void AppendOneLine(std::string& line, const std::string& text, bool escapeTab) {
  for (char c : text) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t' && escapeTab) {
      line += "\\t";
    } else {
      line += c;
    }
  }
}

std::string JournalPath(const std::string& dataPath, const char* name) {
  if (dataPath.empty()) throw std::runtime_error(std::string("no dataset folder for ") + name);
  std::string path = dataPath;
  if (path.back() != '/') path += '/';
  return path + name;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the result (a deferred write error can show here).
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

[[noreturn]] void ThrowErrno(const std::string& what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path);
}

// Appends one line to the file at `path` and flushes it to disk. On failure the file is cut back
// to its size before the append, so no partial line stays behind.
void AppendDurably(const std::string& path, const std::string& line) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) ThrowErrno("cannot open journal", path);
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) ThrowErrno("cannot read journal size", path);
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd.get(), line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int saved = errno != 0 ? errno : EIO;
      if (done > 0 && ::ftruncate(fd.get(), before.st_size) != 0) {
        // Nothing more can be done; the error below still reports the failure.
      }
      errno = saved;
      ThrowErrno("cannot write journal", path);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) {
    int saved = errno;
    if (::ftruncate(fd.get(), before.st_size) != 0) {
      // As above.
    }
    errno = saved;
    ThrowErrno("cannot flush journal", path);
  }
  if (fd.Close() != 0) ThrowErrno("cannot close journal", path);
}

}  // namespace

int16_t JournalQueueParser::VerbReceived(std::string verbText, std::string dataPath, bool /*flag*/) {
  std::string line;
  line.reserve(verbText.size() + 1);
  AppendOneLine(line, verbText, false);
  line += '\n';
  AppendDurably(JournalPath(dataPath, kAppliedJournalName), line);
  return 1;
}

int16_t JournalQueueParser::NotifyFailedVerb(std::string verbId, int32_t errorCode,
                                             std::string dataPath) {
  std::string line;
  AppendOneLine(line, verbId, true);
  line += '\t';
  line += std::to_string(errorCode);
  line += '\n';
  AppendDurably(JournalPath(dataPath, kFailedJournalName), line);
  return 0;
}

}  // namespace ZDQExt
