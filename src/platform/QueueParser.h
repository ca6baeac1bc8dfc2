#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ZDQExt {

// The queue parser: applies downloaded verbs to a dataset and receives the reports of verbs that
// failed their check. The service makes one object per replay and uses it on one thread only.
//
// Two implementations exist: a plugin loaded from the shared library named by
// OX70SVC_QUEUE_PARSER (see ox70svc_queue_parser.h), and the built-in journal parser used when
// that variable is unset or empty.
//
// Failures: VerbReceived and NotifyFailedVerb throw std::exception when the verb's outcome could
// not be recorded at all (for example the journal could not be written) or is not known (a plugin
// answered with an undocumented result); the caller must then keep the verb for a later attempt.
// A refusal is not a failure: it is the result 0.
class QueueParser {
 public:
  // The longest verb text the service hands to VerbReceived, and the longest VerbId it hands to
  // NotifyFailedVerb, in bytes: a verb whose stored text would be longer is recorded as failed
  // instead, and a VerbId is part of its verb's text or of a page answer no longer than this. A
  // longer text that the store already held (kept by an earlier version) is handed over as it is.
  static constexpr size_t kMaxVerbTextBytes = 64u * 1024u * 1024u;

  virtual ~QueueParser() = default;

  // Applies one verb (its stored JSON text) to the dataset at dataPath. flag is false for
  // downloaded verbs. Returns non-zero when the verb was applied, 0 when it was not. The text is
  // the caller's: it stays in its hands, unchanged, for the verb's move afterwards.
  virtual int16_t VerbReceived(const std::string& verbText, const std::string& dataPath,
                               bool flag) = 0;

  // Reports a verb that failed its check, with its error code. The result carries no meaning.
  virtual int16_t NotifyFailedVerb(std::string verbId, int32_t errorCode, std::string dataPath) = 0;

  // Makes the queue parser selected by OX70SVC_QUEUE_PARSER (read at every call). Throws
  // std::runtime_error, whose text names the library and the reason, when a named plugin cannot
  // be loaded or does not offer the interface.
  static std::unique_ptr<QueueParser> Create();
};

}  // namespace ZDQExt
