#pragma once

#include <chrono>
#include <string>

#include "platform/QueueParser.h"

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
// A verb is applied once even when its caller never learnt that it was: when the journal's last
// complete entry carries the same "SourceIdentifier" (in the verb's "$properties") as the verb
// offered, that entry is the one an earlier call wrote for it (the process ended after the append,
// before the verb was recorded as applied), and nothing is appended; the call reports success once
// the journal is on disk. Only the last entry is looked at, read from the end of the file (at most
// the length of the new entry and 64 KiB more), so an earlier entry with that identifier does not
// stop the verb. The exceptions are the entries that were the journal's last when a process first
// used it (an earlier process may have ended just after writing one): verbs stored since may be
// offered before its verb, and that process may end too before its turn. So before a process
// appends its first entry, the identifier it found last is added to the journal's companion file
// "applied-verbs.journal.last-entries" (the 16 most recent, each as its place in the journal and
// its identifier in hexadecimal, one per line, replaced whole through a rename and flushed), and
// each entry held there or found last stands for its verb once per process, while the journal
// still holds it in its place: that verb is not appended again. A verb text without that identifier is
// always appended. Failure reports are always appended. The remembered entries are process-wide,
// one record per journal file, and guarded by a lock of their own. A companion file that is not a
// regular file is not read and is replaced by the next save; a save that fails throws, and the
// verb is then not appended. A folder at the companion's name (or at that of the new file it is
// written to first, the companion's name with ".new" added) cannot be replaced and is left as it
// is: the verbs are then appended without the companion, whose protection is lost meanwhile.
//
// Only a regular file is used as a journal: a journal name that is a symbolic link (dangling or
// not), a folder, a FIFO, a device or a socket is refused (std::runtime_error naming the file and
// saying why); the link is not followed and nothing it points at is read, cut or written. So is a
// file whose last entry is longer than any this parser writes (160 MiB): it is not a journal, and
// it is neither read back whole nor cut.
//
// Failures: an empty data path, a journal that is refused, or one that cannot be opened, written
// or flushed, throws std::system_error / std::runtime_error naming the file; nothing is reported
// as done then, and a partly written line is cut off again. Not thread-safe per object; several
// objects (or processes) may append to one journal: each append holds an exclusive flock on it.
// An append waits for another holder of that lock at most `lockWait`, then fails (naming the file)
// without writing: a file that another process keeps locked never holds the caller up for good.
class JournalQueueParser : public QueueParser {
 public:
  static constexpr const char* kAppliedJournalName = "applied-verbs.journal";
  static constexpr const char* kFailedJournalName = "failed-verbs.journal";
  // How long an append waits for another process's lock on the journal by default.
  static constexpr std::chrono::milliseconds kDefaultLockWait{10000};

  explicit JournalQueueParser(std::chrono::milliseconds lockWait = kDefaultLockWait)
      : lockWait_(lockWait) {}

  // Always 1 once the line (or the earlier entry of this verb) is on disk.
  int16_t VerbReceived(std::string verbText, std::string dataPath, bool flag) override;
  // Always 0 once the line is on disk.
  int16_t NotifyFailedVerb(std::string verbId, int32_t errorCode, std::string dataPath) override;

 private:
  std::chrono::milliseconds lockWait_;
};

}  // namespace ZDQExt
