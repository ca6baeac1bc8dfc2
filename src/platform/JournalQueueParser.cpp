#include "platform/JournalQueueParser.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Flushes the folder that holds `path`, so that a file just created there stays after a crash.
// Returns false with errno set when the folder cannot be opened or flushed.
bool SyncFolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return false;
  return ::fsync(dir.get()) == 0;
}

// Opens the journal at `path` for reading and appending. A journal that does not exist yet is
// created owner-only (it holds accounting data) and its folder flushed; when that flush fails the
// new file is removed again, so the next attempt creates (and flushes) it anew.
int OpenJournal(const std::string& path) {
  for (int attempt = 0;; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (!SyncFolderOf(path)) {
        int saved = errno;
        ::close(fd);
        ::unlink(path.c_str());
        errno = saved;
        ThrowErrno("cannot flush the folder of new journal", path);
      }
      return fd;
    }
    if (errno != EEXIST) ThrowErrno("cannot create journal", path);
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd >= 0) return fd;
    // Removed between the two opens: try the creation again, a few times at most.
    if (errno != ENOENT || attempt >= 3) ThrowErrno("cannot open journal", path);
  }
}

// Reads `size` bytes at `offset` into `buffer`.
void ReadAt(int fd, char* buffer, size_t size, off_t offset, const std::string& path) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, buffer + got, size - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowErrno("cannot read journal", path);
    if (n == 0) {
      errno = EIO;
      ThrowErrno("cannot read journal", path);
    }
    got += static_cast<size_t>(n);
  }
}

// The size of the journal without a last entry that does not end in its line end: what a crash
// in the middle of an append leaves behind. That entry was never reported as done.
off_t CompleteSize(int fd, off_t size, const std::string& path) {
  if (size == 0) return 0;
  char last = 0;
  ReadAt(fd, &last, 1, size - 1, path);
  if (last == '\n') return size;
  char buffer[64 * 1024];
  for (off_t end = size; end > 0;) {
    const off_t start = std::max<off_t>(0, end - static_cast<off_t>(sizeof buffer));
    const size_t count = static_cast<size_t>(end - start);
    ReadAt(fd, buffer, count, start, path);
    for (size_t i = count; i > 0; --i) {
      if (buffer[i - 1] == '\n') return start + static_cast<off_t>(i);
    }
    end = start;
  }
  return 0;
}

// Appends one line to the file at `path` and flushes it to disk. Appends to one journal are
// serialised with an exclusive flock, also across processes. A torn entry left at the end by an
// earlier append that never finished is cut off first; on failure the file is cut back to its
// size before the append, so no partial line stays behind.
void AppendDurably(const std::string& path, const std::string& line) {
  Fd fd(OpenJournal(path));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) ThrowErrno("cannot lock journal", path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) ThrowErrno("cannot read journal size", path);
  const off_t before = CompleteSize(fd.get(), st.st_size, path);
  if (before != st.st_size && ::ftruncate(fd.get(), before) != 0) {
    ThrowErrno("cannot cut the unfinished entry off journal", path);
  }
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd.get(), line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int saved = errno != 0 ? errno : EIO;
      if (done > 0 && ::ftruncate(fd.get(), before) != 0) {
        // Nothing more can be done; the error below still reports the failure.
      }
      errno = saved;
      ThrowErrno("cannot write journal", path);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) {
    int saved = errno;
    if (::ftruncate(fd.get(), before) != 0) {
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
