#include "platform/JournalQueueParser.h"

#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cpprest/json.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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
// never followed when it is a symbolic link, and only a regular file is used: a dataset folder
// belongs to its desktop user, so whatever lies there under the journal's name must not lead the
// appends (or the cut of a torn entry) to another file.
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

// No entry that this service writes is longer: a verb is at most 64 MiB, and the escape of each
// line break in it doubles that at most. A file whose last entry is longer is not a journal of
// this service, and it is never read back further than that.
constexpr off_t kLongestEntry = 160 * 1024 * 1024;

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
    throw std::runtime_error("journal " + path + " ends in an entry longer than any this service "
                             "writes (over " + std::to_string(kLongestEntry) +
                             " bytes); refused, it is not a journal of this service");
  }
  return 0;
}

// The "SourceIdentifier" text of a parsed verb's "$properties"; "" when there is none.
std::string SourceIdentifierIn(const web::json::value& verb) {
  if (!verb.is_object()) return "";
  const web::json::object& members = verb.as_object();
  const auto properties = members.find("$properties");
  if (properties == members.end() || !properties->second.is_object()) return "";
  const web::json::object& map = properties->second.as_object();
  const auto id = map.find("SourceIdentifier");
  if (id == map.end() || !id->second.is_string()) return "";
  return id->second.as_string();
}

// The "SourceIdentifier" property of a verb as its journal entry holds it (the JSON text of the
// verb, without its line end): "" when the entry is not a JSON object or has no such text.
// The service writes "$properties" as the verb's last member, so it is read from the end of the
// text: the rest of the verb (its content, which may hold millions of values) is not parsed. In
// a JSON text, the last ,"$properties": after which a value and one closing brace end the text
// is a member of the outermost object. Any other text is parsed whole.
std::string SourceIdentifierOf(const std::string& entry) {
  const std::string member = ",\"$properties\":";
  const size_t at = entry.rfind(member);
  if (at != std::string::npos) {
    try {
      return SourceIdentifierIn(web::json::value::parse("{" + entry.substr(at + 1)));
    } catch (const web::json::json_exception&) {
      // not the last member of the outermost object: read the whole text below
    }
  }
  try {
    return SourceIdentifierIn(web::json::value::parse(entry));
  } catch (const web::json::json_exception&) {
    return "";
  }
}

// Reads the last entry of the journal whose complete entries end at `end` into `entry`, without
// its line end, when it is at most `limit` bytes long. Only that tail is read. False when the
// journal has no entry or its last one is longer.
bool ReadLastEntry(int fd, off_t end, size_t limit, std::string& entry, const std::string& path) {
  if (end <= 0) return false;
  const size_t window = static_cast<size_t>(std::min<off_t>(end, static_cast<off_t>(limit) + 2));
  std::string tail(window, '\0');
  ReadAt(fd, &tail[0], window, end - static_cast<off_t>(window), path);
  // tail ends in the line end of the last entry; the one before it (if any) ends the entry before.
  const size_t previous = window >= 2 ? tail.rfind('\n', window - 2) : std::string::npos;
  if (previous == std::string::npos && static_cast<off_t>(window) < end) return false;
  const size_t start = previous == std::string::npos ? 0 : previous + 1;
  tail.pop_back();  // the line end
  tail.erase(0, start);
  entry.swap(tail);
  return true;
}

// The identifiers of entries that may stand for a verb still waiting, by the journal's path: an
// earlier process may have been killed after writing an entry and before its verb was recorded as
// applied. Only the entry that was last when a process ended can be one, and the next process
// finds it last when it first uses the journal. But verbs stored since may be offered before that
// verb (the replay goes by VerbId), and the process may end again before its turn: so before this
// process appends its first entry, the identifier it found last is kept in the journal's companion
// file (kHeldSuffix), which the next process reads together with the entry it finds last itself.
// The companion holds the kHeldEntries most recent such entries, newest first, one per line: the
// entry's place in the journal (decimal) and its identifier (hexadecimal). An entry held stands
// for its verb once per process, and only while the journal still holds it in that place (a
// journal started anew holds none of them).
struct InheritedEntry {
  struct Held {
    std::string sourceId;
    off_t at = 0;       // where the entry begins in the journal
    bool came = false;  // its verb came once in this process
  };
  std::vector<Held> held;  // newest first
  bool saved = false;      // the companion file holds them
};

constexpr off_t kLongestRememberedEntry = 65 * 1024 * 1024;
constexpr size_t kHeldEntries = 16;
// A longer identifier is not kept in the companion file (no verb's comes near it).
constexpr size_t kLongestHeldId = 64 * 1024;
constexpr const char* kHeldSuffix = ".last-entries";

std::mutex& InheritedMutex() {
  static std::mutex* mutex = new std::mutex;  // process-wide, never destroyed
  return *mutex;
}

std::map<std::string, InheritedEntry>& InheritedEntries() {
  static auto* entries = new std::map<std::string, InheritedEntry>;
  return *entries;
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

bool FromHex(const std::string& hex, std::string& bytes) {
  if (hex.size() % 2 != 0) return false;
  const auto value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  bytes.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = value(hex[i]);
    const int low = value(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes += static_cast<char>(high * 16 + low);
  }
  return true;
}

// The identifiers held in the companion file at `path`, newest first; none when there is no such
// file. Whatever is not a regular file there is not followed or read (the next save replaces it),
// and a line that is not an identifier is passed over.
std::vector<InheritedEntry::Held> ReadHeld(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ELOOP || errno == ENXIO) return {};
    ThrowErrno("cannot open", path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) ThrowErrno("cannot look at", path);
  if (!S_ISREG(st.st_mode)) return {};
  const size_t size = static_cast<size_t>(
      std::min<off_t>(st.st_size, static_cast<off_t>(kHeldEntries * (2 * kLongestHeldId + 22))));
  std::string text(size, '\0');
  if (size > 0) ReadAt(fd.get(), &text[0], size, 0, path);
  std::vector<InheritedEntry::Held> held;
  size_t start = 0;
  for (size_t end; held.size() < kHeldEntries && (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const std::string line = text.substr(start, end - start);
    const size_t space = line.find(' ');
    if (space == 0 || space > 18 || space == std::string::npos) continue;
    if (line.find_first_not_of("0123456789") != space) continue;
    InheritedEntry::Held entry;
    entry.at = static_cast<off_t>(std::stoll(line.substr(0, space)));
    if (space + 1 < line.size() && FromHex(line.substr(space + 1), entry.sourceId)) {
      held.push_back(std::move(entry));
    }
  }
  return held;
}

// Replaces the companion file at `path` with `held`, durably: a new file is written and flushed,
// then renamed over the old one (a symbolic link there is replaced, not followed) and the folder
// flushed. Throws std::system_error naming the file when any step fails. False, with nothing
// written, when a folder stands at the companion's name or at that of its new file: a folder
// cannot be replaced, and what the desktop user keeps in it is not removed.
bool SaveHeld(const std::string& path, const std::vector<InheritedEntry::Held>& held) {
  std::string text;
  for (const auto& entry : held) {
    if (entry.sourceId.size() <= kLongestHeldId) {
      text += std::to_string(static_cast<long long>(entry.at)) + " " + Hex(entry.sourceId) + "\n";
    }
  }
  const std::string temp = path + ".new";
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
    if (errno == EISDIR) return false;
    ThrowErrno("cannot remove", temp);
  }
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  if (fd.get() < 0) ThrowErrno("cannot create", temp);
  const auto fail = [&](const char* what, const std::string& name) {
    const int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    ThrowErrno(what, name);
  };
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      fail("cannot write", temp);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) fail("cannot flush", temp);
  if (fd.Close() != 0) fail("cannot close", temp);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    if (errno == EISDIR) {
      ::unlink(temp.c_str());
      return false;
    }
    fail("cannot replace", path);
  }
  if (!SyncFolderOf(path)) ThrowErrno("cannot flush the folder of", path);
  return true;
}

// The record of the journal at `path`, open on `fd` with complete size `size`; made at its first
// use here from the companion file and the journal's last entry.
InheritedEntry& InheritedEntryOf(int fd, off_t size, const std::string& path) {
  auto& entries = InheritedEntries();
  auto found = entries.find(path);
  if (found != entries.end()) return found->second;
  InheritedEntry entry;
  if (size > 0) {
    try {
      const off_t start = CompleteSize(fd, size - 1, path);
      if (size - start <= kLongestRememberedEntry) {
        std::string text(static_cast<size_t>(size - start - 1), '\0');
        if (!text.empty()) ReadAt(fd, &text[0], text.size(), start, path);
        std::string last = SourceIdentifierOf(text);
        if (!last.empty()) entry.held.push_back({std::move(last), start, false});
      }
    } catch (const std::runtime_error&) {
      // A last entry longer than any the service writes stands for no verb it applied; a read that
      // fails here fails the append that follows too. Either way there is nothing to remember.
    }
  }
  std::vector<InheritedEntry::Held> before = ReadHeld(path + kHeldSuffix);
  const auto same = [](const InheritedEntry::Held& x, const InheritedEntry::Held& y) {
    return x.sourceId == y.sourceId && x.at == y.at;
  };
  // When the last entry is already the newest held, the file is as it should be.
  entry.saved = !before.empty() && (entry.held.empty() || same(before.front(), entry.held.front()));
  for (InheritedEntry::Held& held : before) {
    if (entry.held.size() >= kHeldEntries) break;
    const bool known = std::any_of(entry.held.begin(), entry.held.end(),
                                   [&](const InheritedEntry::Held& h) { return same(h, held); });
    if (!known) entry.held.push_back(std::move(held));
  }
  if (entry.held.empty()) entry.saved = true;
  return entries.emplace(path, std::move(entry)).first->second;
}

// Takes the exclusive flock on the journal open on `fd`, waiting for another holder at most
// `wait`: a process that keeps the journal locked (a user's own file under the journal's name, a
// reader that never lets go) must not stop the service for good.
void LockWithin(int fd, std::chrono::milliseconds wait, const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) ThrowErrno("cannot lock journal", path);
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("journal " + path + " is kept locked by another process for over " +
                               std::to_string(wait.count()) + " ms; nothing was written");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Whether the journal open on `fd`, whose complete entries end at `end`, holds an entry that begins
// at `at` and carries `sourceId`; at most `limit` bytes of it are read.
bool HoldsEntryAt(int fd, off_t at, off_t end, size_t limit, const std::string& sourceId,
                  const std::string& path) {
  if (at < 0 || at >= end) return false;
  if (at > 0) {
    char previous = 0;
    ReadAt(fd, &previous, 1, at - 1, path);
    if (previous != '\n') return false;
  }
  std::string text(static_cast<size_t>(std::min<off_t>(end - at, static_cast<off_t>(limit) + 1)), '\0');
  ReadAt(fd, &text[0], text.size(), at, path);
  const size_t lineEnd = text.find('\n');
  if (lineEnd == std::string::npos) return false;
  text.resize(lineEnd);
  return SourceIdentifierOf(text) == sourceId;
}

// Appends one line to the file at `path` and flushes it to disk. Appends to one journal are
// serialised with an exclusive flock, also across processes (waited for at most `lockWait`). A
// torn entry left at the end by an earlier append that never finished is cut off first; on
// failure the file is cut back to its size before the append, so no partial line stays behind.
//
// To the `applied` journal, with a `sourceId`, nothing is appended when the journal's last
// complete entry carries that same SourceIdentifier: the entry is then the one that an earlier append wrote for this verb, which
// its caller never learnt of (a process killed after the append, before it recorded the verb as
// applied). The file is still flushed then. The same holds, once per process, for each entry held
// in the journal's companion file and for the one that was the journal's last when this process
// first used it (see InheritedEntry), wherever they stand now; the companion file is brought up to
// date before this process appends its first entry.
void AppendDurably(const std::string& path, const std::string& line, bool applied,
                   const std::string& sourceId, std::chrono::milliseconds lockWait) {
  UniqueFd fd(OpenJournal(path));
  LockWithin(fd.get(), lockWait, path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) ThrowErrno("cannot read journal size", path);
  const off_t before = CompleteSize(fd.get(), st.st_size, path);
  if (before != st.st_size && ::ftruncate(fd.get(), before) != 0) {
    ThrowErrno("cannot cut the unfinished entry off journal", path);
  }
  if (applied) {
    std::lock_guard<std::mutex> guard(InheritedMutex());
    InheritedEntry& inherited = InheritedEntryOf(fd.get(), before, path);
    if (!sourceId.empty()) {
      // A repeat has the line's own length; the margin lets a repeat whose text changed in other
      // members be seen too, while a long journal is never read further back than that.
      constexpr size_t kRepeatMargin = 64 * 1024;
      const size_t limit = line.size() + kRepeatMargin;
      std::string last;
      bool repeat = ReadLastEntry(fd.get(), before, limit, last, path) &&
                    SourceIdentifierOf(last) == sourceId;
      for (auto& held : inherited.held) {
        if (!held.came && held.sourceId == sourceId &&
            HoldsEntryAt(fd.get(), held.at, before, limit, sourceId, path)) {
          repeat = true;
          held.came = true;
          break;
        }
      }
      if (repeat) {
        if (::fsync(fd.get()) != 0) ThrowErrno("cannot flush journal", path);
        if (fd.Close() != 0) ThrowErrno("cannot close journal", path);
        return;
      }
    }
    // The entry found last stops being last now: a later process must still know it.
    // A folder the desktop user keeps at the companion's name cannot hold them: the verbs go on
    // without it rather than wait for good.
    if (!inherited.saved) {
      SaveHeld(path + kHeldSuffix, inherited.held);
      inherited.saved = true;
    }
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
  // The identifier is read from the entry as it will stand in the journal, as the last entry's is.
  const std::string sourceId = SourceIdentifierOf(line);
  line += '\n';
  AppendDurably(JournalPath(dataPath, kAppliedJournalName), line, true, sourceId, lockWait_);
  return 1;
}

int16_t JournalQueueParser::NotifyFailedVerb(std::string verbId, int32_t errorCode,
                                             std::string dataPath) {
  std::string line;
  AppendOneLine(line, verbId, true);
  line += '\t';
  line += std::to_string(errorCode);
  line += '\n';
  AppendDurably(JournalPath(dataPath, kFailedJournalName), line, false, std::string(), lockWait_);
  return 0;
}

}  // namespace ZDQExt
