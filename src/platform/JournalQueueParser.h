#pragma once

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
// Failures: an empty data path, or a journal that cannot be opened, written or flushed, throws
// std::system_error / std::runtime_error naming the file; nothing is reported as done then, and a
// partly written line is cut off again. Not thread-safe per object; several objects (or
// processes) may append to one journal: each append holds an exclusive flock on the journal.
class JournalQueueParser : public QueueParser {
 public:
  static constexpr const char* kAppliedJournalName = "applied-verbs.journal";
  static constexpr const char* kFailedJournalName = "failed-verbs.journal";

  // Always 1 once the line is on disk.
  int16_t VerbReceived(std::string verbText, std::string dataPath, bool flag) override;
  // Always 0 once the line is on disk.
  int16_t NotifyFailedVerb(std::string verbId, int32_t errorCode, std::string dataPath) override;
};

}  // namespace ZDQExt
