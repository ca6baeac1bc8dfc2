#include "platform/JournalQueueParser.h"

#include "platform/FileLock.h"
#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

namespace ZDQExt {
namespace {

using Platform::UniqueFd;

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

[[noreturn]] void ThrowErrno(const std::string& what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path);
}

// Flushes the folder that holds `path`, so that a file just created there stays after a crash.
// Returns false with errno set when the folder cannot be opened or flushed.
bool SyncFolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return false;
  return ::fsync(dir.get()) == 0;
}

// Refuses the journal at `path`: it is not a regular file of its own.
[[noreturn]] void ThrowNotAJournal(const std::string& path, const char* what) {
  throw std::runtime_error("journal " + path + " " + what +
                           "; refused, a journal must be a regular file");
}

// Opens the journal at `path` for reading and appending. A journal that does not exist yet is
// created owner-only (it holds accounting data) and its folder flushed; when that flush fails the
// new file is removed again, so the next attempt creates (and flushes) it anew. The name itself is
// never followed when it is a symbolic link, and only a regular file with that one name is used: a
// dataset folder belongs to its desktop user, so whatever lies there under the journal's name must
// not lead the appends (or the cut of a torn entry) to another file.
int OpenJournal(const std::string& path) {
  // O_NONBLOCK: opening a FIFO or a device under that name must neither wait nor start anything
  // before it is refused; it changes nothing for a regular file.
  const int flags = O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  for (int attempt = 0;; ++attempt) {
    // O_EXCL never creates through a symbolic link, not even a dangling one: it fails with EEXIST.
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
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
    fd = ::open(path.c_str(), flags);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        ThrowErrno("cannot look at journal", path);
      }
      if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        ThrowNotAJournal(path, "is not a regular file");
      }
      // A second name (a hard link made by whoever may write to the dataset folder) would let the
      // appends reach a file kept elsewhere; no name at all (removed since it was opened) would
      // let them vanish with the descriptor.
      if (st.st_nlink != 1) {
        ::close(fd);
        throw std::runtime_error("journal " + path + " has " + std::to_string(st.st_nlink) +
                                 " names (hard links); refused, a journal must be a file of its "
                                 "own");
      }
      return fd;
    }
    if (errno == ELOOP) ThrowNotAJournal(path, "is a symbolic link");
    if (errno == EISDIR || errno == ENXIO) ThrowNotAJournal(path, "is not a regular file");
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

// No entry that this service writes is longer (see JournalQueueParser::kLongestEntry). A file
// whose last entry is longer is not a journal of this service, and it is never read back further
// than that.
constexpr off_t kLongestEntry = static_cast<off_t>(JournalQueueParser::kLongestEntry);

// The size of the journal without a last entry that does not end in its line end: what a crash
// in the middle of an append leaves behind. That entry was never reported as done. A last entry
// longer than any entry (no line end in the last kLongestEntry bytes before `size`) is refused,
// naming the file.
off_t CompleteSize(int fd, off_t size, const std::string& path) {
  if (size == 0) return 0;
  char last = 0;
  ReadAt(fd, &last, 1, size - 1, path);
  if (last == '\n') return size;
  char buffer[64 * 1024];
  const off_t lowest = std::max<off_t>(0, size - kLongestEntry);
  for (off_t end = size; end > lowest;) {
    const off_t start = std::max<off_t>(lowest, end - static_cast<off_t>(sizeof buffer));
    const size_t count = static_cast<size_t>(end - start);
    ReadAt(fd, buffer, count, start, path);
    for (size_t i = count; i > 0; --i) {
      if (buffer[i - 1] == '\n') return start + static_cast<off_t>(i);
    }
    end = start;
  }
  if (lowest > 0) {
    throw std::runtime_error("journal " + path +
                             " ends in an entry longer than any this service "
                             "writes (over " +
                             std::to_string(kLongestEntry) +
                             " bytes); refused, it is not a journal of this service");
  }
  return 0;
}

// Whether the journal open on `fd`, whose complete entries end at `end`, ends in `line` (one
// whole entry with its line end): the entry before `end` is byte for byte the same. Only that tail
// is read, a block at a time.
bool EndsInEntry(int fd, off_t end, const std::string& line, const std::string& path) {
  const off_t length = static_cast<off_t>(line.size());
  if (length == 0 || end < length) return false;
  const off_t start = end - length;
  if (start > 0) {
    char previous = 0;
    ReadAt(fd, &previous, 1, start - 1, path);
    if (previous != '\n') return false;
  }
  char buffer[64 * 1024];
  for (off_t done = 0; done < length;) {
    const size_t count = static_cast<size_t>(std::min<off_t>(length - done, sizeof buffer));
    ReadAt(fd, buffer, count, start + done, path);
    if (line.compare(static_cast<size_t>(done), count, buffer, count) != 0) return false;
    done += static_cast<off_t>(count);
  }
  return true;
}

// Gives up the exclusive flock taken on a journal when it goes out of scope.
class JournalUnlock {
 public:
  explicit JournalUnlock(int fd) : fd_(fd) {}
  ~JournalUnlock() { ::flock(fd_, LOCK_UN); }
  JournalUnlock(const JournalUnlock&) = delete;
  JournalUnlock& operator=(const JournalUnlock&) = delete;

 private:
  int fd_;
};

// Whether the journal held open on `fd` is still the file named `path` and has no other name.
bool StillTheJournal(int fd, const std::string& path) {
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino && held.st_nlink == 1;
}

}  // namespace

int JournalQueueParser::Journal::Open(const std::string& journalPath) {
  if (fd.get() >= 0 && path == journalPath && StillTheJournal(fd.get(), journalPath))
    return fd.get();
  fd.reset();
  path.clear();
  fd.reset(OpenJournal(journalPath));
  path = journalPath;
  return fd.get();
}

// Appends one line to the journal at `path` and flushes it to disk. Appends to one journal are
// serialised with an exclusive flock, also across processes (waited for at most `lockWait`), taken
// for this append only. A torn entry left at the end by an earlier append that never finished is
// cut off first; on failure the file is cut back to its size before the append, so no partial line
// stays behind.
//
// Nothing is appended when the journal's last complete entry is `line` itself: that entry is the
// one an earlier append wrote for this very call, which its caller never learnt of (a process
// killed after the append, before it recorded the outcome). The file is still flushed then, since
// that process may have ended before its own flush. No entry is remembered between calls: a failed
// call changes nothing the next one looks at.
void JournalQueueParser::AppendDurably(Journal& journal, const std::string& path,
                                       const std::string& line) {
  const int fd = journal.Open(path);
  const int locked = Platform::LockWithin(fd, LOCK_EX, lockWait_, std::chrono::milliseconds(20));
  if (locked == EWOULDBLOCK) {
    throw std::runtime_error("journal " + path + " is kept locked by another process for over " +
                             std::to_string(lockWait_.count()) + " ms; nothing was written");
  }
  if (locked != 0) {
    errno = locked;
    ThrowErrno("cannot lock journal", path);
  }
  const JournalUnlock unlock(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) ThrowErrno("cannot read journal size", path);
  off_t before = st.st_size;
  bool repeated = false;
  // One read of the journal's tail (the entry's length and the line end before it) answers both
  // questions below when the journal ends complete, as it does unless an append was torn.
  char tail[4096];
  const size_t tailSize =
      static_cast<size_t>(std::min<off_t>(st.st_size, static_cast<off_t>(line.size()) + 1));
  const bool tailRead = tailSize > 0 && line.size() < sizeof tail;
  if (tailRead) ReadAt(fd, tail, tailSize, st.st_size - static_cast<off_t>(tailSize), path);
  if (tailRead && tail[tailSize - 1] == '\n') {
    if (tailSize >= line.size()) {
      const size_t start = tailSize - line.size();  // 1: a line end must precede the entry
      repeated = (start == 0 || tail[0] == '\n') &&
                 line.compare(0, line.size(), tail + start, line.size()) == 0;
    }
  } else {
    before = CompleteSize(fd, st.st_size, path);
    if (before != st.st_size && ::ftruncate(fd, before) != 0) {
      ThrowErrno("cannot cut the unfinished entry off journal", path);
    }
    repeated = EndsInEntry(fd, before, line, path);
  }
  if (repeated) {
    if (::fsync(fd) != 0) ThrowErrno("cannot flush journal", path);
    return;
  }
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int saved = errno != 0 ? errno : EIO;
      if (done > 0 && ::ftruncate(fd, before) != 0) {
        // Nothing more can be done; the error below still reports the failure.
      }
      errno = saved;
      ThrowErrno("cannot write journal", path);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int saved = errno;
    if (::ftruncate(fd, before) != 0) {
      // As above.
    }
    errno = saved;
    ThrowErrno("cannot flush journal", path);
  }
}

int16_t JournalQueueParser::VerbReceived(const std::string& verbText, const std::string& dataPath,
                                         bool /*flag*/) {
  // Its entry could be longer than kLongestEntry, which a torn append could not be cut back from.
  if (verbText.size() > kMaxVerbTextBytes) return 0;
  std::string line;
  line.reserve(verbText.size() + 1);
  AppendOneLine(line, verbText, false);
  line += '\n';
  AppendDurably(applied_, JournalPath(dataPath, kAppliedJournalName), line);
  return 1;
}

int16_t JournalQueueParser::NotifyFailedVerb(std::string verbId, int32_t errorCode,
                                             std::string dataPath) {
  std::string line;
  AppendOneLine(line, verbId, true);
  line += '\t';
  line += std::to_string(errorCode);
  line += '\n';
  AppendDurably(failed_, JournalPath(dataPath, kFailedJournalName), line);
  return 0;
}

}  // namespace ZDQExt
