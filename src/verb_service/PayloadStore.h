#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/StoreOutcome.h"

namespace DatabaseLib {
class ServerDatabase;
}
namespace SecurityLib {
class AesCipher;
}
namespace KumuloClientLib {
struct Instruction;
struct Payload;
}  // namespace KumuloClientLib

namespace ServerLib {

// Stores one downloaded payload of a dataset: its verbs and sync state in one store batch, passing
// over the verbs it stored lately and settling verbs the store refused. Worker thread only; the
// caller holds the queue lock, which comes before the store's write lock.
class PayloadStore {
 public:
  // How many verbs stored lately are remembered (8 bytes each, about 3 MiB in all).
  static constexpr size_t kRecentVerbsKept = 65536;

  // `cloudGuid` is the client's, read at each call.
  PayloadStore(std::shared_ptr<DatabaseLib::ServerDatabase> database, const std::string& dataPath,
               const std::string& cloudGuid);

  // Stores every instruction with content and the payload's sync state (unless empty) as one
  // batch, and returns how many instructions had content. Each verb's bytes are let go once it is
  // stored. When the store does not take a verb (other than by refusing its values, see
  // StoreInstruction), the sync state or the batch, nothing of the payload stays stored, the
  // failure is logged, and std::runtime_error is thrown: the page is fetched again.
  //
  // The last kRecentVerbsKept verbs stored (failed ones included) are remembered by key (VerbId
  // with the "MD5" sent, or content without a VerbId) once their batch is committed: no later
  // payload stores them again (logged), whatever state it was asked with. A verb sent again with
  // other content is another verb. The memory lives in the process.
  //
  // A verb that made the batch roll back for its values while the store takes a plain verb, or
  // whose failure record the store refuses, is remembered and its page fails: at the page's next
  // fetch, before the batch, it is recorded as failed on its own or, when that is refused too,
  // its failure is reported to a queue parser (no store lock held); the batch then passes over it.
  // Throws what the queue parser throws.
  int Store(KumuloClientLib::Payload& payload, SecurityLib::AesCipher& datasetCipher);

  // Unpacks one verb (VerbUnpacker) and stores it as pending, or as failed
  // (ServerDatabase::kFailedVerbError, VerbId "" without one) when it can never be applied or the
  // store refuses its values (it would be refused every time). A refusal that the store gives a
  // plain verb too is the store's failure: returned, so that the page waits. Throws nothing of its
  // own.
  DatabaseLib::StoreOutcome StoreInstruction(KumuloClientLib::Instruction& instruction,
                                             SecurityLib::AesCipher& datasetCipher);

 private:
  // One verb of a payload: its VerbId, and its key in the memory of verbs stored.
  struct VerbKey {
    std::string verbId;
    std::string key;
  };
  static VerbKey KeyOf(const KumuloClientLib::Instruction& instruction);
  // What StoreBatch did: on failure, the outcome, the text to throw and the verb whose write failed
  // (none when the failure was the payload's).
  struct BatchStored {
    DatabaseLib::StoreOutcome outcome;
    std::string what;
    const VerbKey* failed = nullptr;
    int instructionCount = 0;
    std::vector<const VerbKey*> stored;
  };
  BatchStored StoreBatch(KumuloClientLib::Payload& payload, const std::vector<VerbKey>& keys,
                         SecurityLib::AesCipher& datasetCipher);
  // Records the verb as failed. When the store refuses that record for its values but takes a
  // plain failed verb, sets verbUnrecordable_ and returns the refusal (logged): the page waits.
  DatabaseLib::StoreOutcome StoreFailedVerb(const std::string& verbId);
  // After the store refused verb `verbId` for its values: whether it takes a plain waiting
  // (`pending`) or failed verb. When not, the refusal is the store's (logged and returned).
  DatabaseLib::StoreOutcome TakesPlainVerb(bool pending, const std::string& verbId);
  // Adds a verb stored (or passed over) to the memory, forgetting the oldest beyond
  // kRecentVerbsKept.
  void RememberStored(const std::string& key);
  // After `verb` made its page fail: remembers it in refusedVerbs_ when the failure is the verb's.
  void NoteRefusedVerb(const VerbKey& verb, const DatabaseLib::StoreOutcome& failure);
  // Settles each verb of `keys` in refusedVerbs_ (see Store). Throws std::runtime_error when the
  // store fails otherwise, and what the queue parser throws; the verb then stays to be settled.
  void SettleRefusedVerbs(const std::vector<VerbKey>& keys);

  std::shared_ptr<DatabaseLib::ServerDatabase> database_;
  const std::string dataPath_;
  const std::string& cloudGuid_;
  // The verbs stored by committed pages, newest last, as 8-byte digests of their keys, and how
  // often each digest stands in that order. At most kRecentVerbsKept entries.
  std::deque<uint64_t> recentOrder_;
  std::unordered_map<uint64_t, uint32_t> recentCounts_;
  // Verbs that made their page fail although the store takes other verbs: key to VerbId.
  std::map<std::string, std::string> refusedVerbs_;
  // Set by StoreFailedVerb for the verb in hand (cleared before each verb of a payload).
  bool verbUnrecordable_ = false;
};

}  // namespace ServerLib
