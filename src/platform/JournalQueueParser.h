#pragma once

#include <chrono>
#include <string>

#include "platform/QueueParser.h"
#include "platform/UniqueFd.h"

namespace ZDQExt {

// The built-in queue parser. Applying a verb appends its text as one line to
// "applied-verbs.journal" in the dataset's folder (the data path) and flushes the file to disk
// (fsync) before it reports success; a failure report appends "VerbId<TAB>code" as one line to
// "failed-verbs.journal" there, flushed the same way.
//
// One line per entry: a CR or LF byte inside a verb text or verb id is written as the two
// characters "\r" or "\n", and a TAB inside a verb id as "\t" (in a JSON text these bytes can only
// stand inside strings, where the escape means the same character).
//
// A journal is created owner-only (mode 0600: verbs hold accounting data), and its folder is
// flushed when it is created. An entry that does not end in its line end (an append cut short by a
// crash) is cut off when the journal is next opened for an append: it was never reported as done,
// so its verb is offered, and written, again.
//
// An entry is written once even when its caller never learnt that it was: when the journal's last
// complete entry is byte for byte the entry about to be written (the same verb text, or the same
// VerbId and code), that entry is the one an earlier call wrote for it (the process ended after
// the append, before the verb's outcome was recorded), and nothing is appended; the call reports
// success once the journal is on disk. Only the last entry is looked at, read from the end of the
// file (the length of the new entry, and one byte before it): an earlier entry that is the same,
// or a last one that differs in any byte (a verb sent again with the same identifier and changed
// content), does not stop the entry. The caller keeps a verb left over by a crash the first one
// it offers (or reports) after a start, before any other entry is written. No entry is kept
// between calls, in memory or in other files.
//
// An object keeps each journal open from its first append to it until the object is destroyed
// (the service makes one object per replay). Before each append it checks that the journal's name
// still leads to the file it holds and that the file has no other name; otherwise the name is
// opened again, with the checks below.
//
// Only a regular file with no other name is used as a journal: a journal name that is a symbolic
// link (dangling or not), a folder, a FIFO, a device or a socket is refused, and so is a file with
// a second hard link (std::runtime_error naming the file and saying why); the link is not followed
// and nothing it points at is read, cut or written. So is a file whose last entry is longer than
// any this parser writes (kLongestEntry): it is not a journal, and it is neither read back whole
// nor cut.
//
// Failures: an empty data path, a journal that is refused, or one that cannot be opened, written
// or flushed, throws std::system_error / std::runtime_error naming the file; nothing is reported
// as done then, and a partly written line is cut off again. Not thread-safe per object; several
// objects (or processes) may append to one journal: each append holds an exclusive flock on it,
// given up when the append ends.
// An append waits for another holder of that lock at most `lockWait`, then fails (naming the file)
// without writing: a file that another process keeps locked never holds the caller up for good.
class JournalQueueParser : public QueueParser {
 public:
  static constexpr const char* kAppliedJournalName = "applied-verbs.journal";
  static constexpr const char* kFailedJournalName = "failed-verbs.journal";
  // How long an append waits for another process's lock on the journal by default.
  static constexpr std::chrono::milliseconds kDefaultLockWait{10000};
  // The longest entry written, line end included: each byte of a verb text or VerbId (at most
  // kMaxVerbTextBytes) escaped to two at most, a failure entry's TAB and code (11 characters at
  // most), and the line end. A torn entry of any verb the service hands over is so cut back.
  static constexpr size_t kLongestEntry = 2 * kMaxVerbTextBytes + 13;

  explicit JournalQueueParser(std::chrono::milliseconds lockWait = kDefaultLockWait)
      : lockWait_(lockWait) {}

  // 1 once the line (or the earlier entry of this verb) is on disk; 0, writing nothing, for a verb
  // text longer than kMaxVerbTextBytes (a store of an earlier version may hold one).
  int16_t VerbReceived(const std::string& verbText, const std::string& dataPath,
                       bool flag) override;
  // Always 0 once the line is on disk.
  int16_t NotifyFailedVerb(std::string verbId, int32_t errorCode, std::string dataPath) override;

 private:
  // A journal held open between appends.
  struct Journal {
    std::string path;
    Platform::UniqueFd fd;
    // The descriptor of the journal at `journalPath`, opened again unless the one held is still
    // that journal (see above). Throws what opening a journal throws.
    int Open(const std::string& journalPath);
  };
  void AppendDurably(Journal& journal, const std::string& path, const std::string& line);

  std::chrono::milliseconds lockWait_;
  Journal applied_;
  Journal failed_;
};

}  // namespace ZDQExt
