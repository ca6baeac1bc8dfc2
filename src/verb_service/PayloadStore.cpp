#include "verb_service/PayloadStore.h"

#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

#include "cloud_client/ImplBase.h"
#include "cloud_client/Instruction.h"
#include "cloud_client/Payload.h"
#include "foundation/Constants.h"
#include "foundation/Logger.h"
#include "foundation/Md5.h"
#include "platform/QueueParser.h"
#include "store/ServerDatabase.h"
#include "store/VerbBatch.h"
#include "verb_service/VerbUnpacker.h"

namespace ServerLib {
namespace {

LoggingLib::Logger& Log() { return LoggingLib::Logger::Instance(); }

// A VerbId is read from a page answer: no failure report hands the queue parser a longer one than
// it takes.
static_assert(KumuloClientLib::ImplBase::kDefaultAnswerLimit <=
                  ZDQExt::QueueParser::kMaxVerbTextBytes,
              "a page answer may hold a VerbId longer than the queue parsers take");

// Ends a download pass because the store failed it: a payload whose writes it did not take is
// neither recorded nor reported, so the next pass asks for it again.
[[noreturn]] void ThrowStoreFailure(const std::string& what,
                                    const DatabaseLib::StoreOutcome& outcome) {
  throw std::runtime_error(what + ", " + outcome.Describe());
}

// A verb's key in 8 bytes, for the memory of verbs stored: the first half of its MD5.
uint64_t KeyDigest(const std::string& key) {
  const std::string made =
      SecurityLib::Md5Hex(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  if (made.size() < 16) return std::hash<std::string>{}(key);
  return std::strtoull(made.substr(0, 16).c_str(), nullptr, 16);
}

}  // namespace

PayloadStore::PayloadStore(std::shared_ptr<DatabaseLib::ServerDatabase> database,
                           const std::string& dataPath, const std::string& cloudGuid)
    : database_(std::move(database)), dataPath_(dataPath), cloudGuid_(cloudGuid) {}

// What tells one downloaded verb from another: its VerbId with the digest sent for its content
// ("MD5"), so that a verb sent again with the same identifier and other content is another verb;
// for a verb without an identifier, its content as sent. The prefixes keep the two kinds apart.
// Taken before the instruction is changed.
PayloadStore::VerbKey PayloadStore::KeyOf(const KumuloClientLib::Instruction& instruction) {
  VerbKey verb{VerbUnpacker::VerbIdOf(instruction), std::string()};
  if (verb.verbId.empty()) {
    verb.key = "c:" + SecurityLib::Md5Hex(instruction.content.data(), instruction.content.size());
    return verb;
  }
  const auto md5 = instruction.properties.find("MD5");
  const std::string sent = md5 == instruction.properties.end() ? "" : md5->second;
  // The digest sent is hashed, so that the key ends in a part of known length whatever was sent.
  std::string digest =
      SecurityLib::Md5Hex(reinterpret_cast<const uint8_t*>(sent.data()), sent.size());
  digest.resize(32, '0');
  verb.key = "i:" + verb.verbId + "/" + digest;
  return verb;
}

int PayloadStore::Store(KumuloClientLib::Payload& payload, SecurityLib::AesCipher& datasetCipher) {
  std::vector<VerbKey> keys;
  keys.reserve(payload.instructions.size());
  for (const KumuloClientLib::Instruction& instruction : payload.instructions) {
    keys.push_back(KeyOf(instruction));
  }
  // Before the batch, so that no store lock is held while a queue parser is called.
  SettleRefusedVerbs(keys);

  const BatchStored stored = StoreBatch(payload, keys, datasetCipher);
  if (!stored.outcome) {
    if (stored.failed) NoteRefusedVerb(*stored.failed, stored.outcome);
    ThrowStoreFailure(stored.what, stored.outcome);
  }
  // Only once the page's batch is committed: a page rolled back stored nothing.
  for (const VerbKey* verb : stored.stored) RememberStored(verb->key);
  return stored.instructionCount;
}

PayloadStore::BatchStored PayloadStore::StoreBatch(KumuloClientLib::Payload& payload,
                                                   const std::vector<VerbKey>& keys,
                                                   SecurityLib::AesCipher& datasetCipher) {
  BatchStored result;
  // The payload's verbs and its sync state are stored together or not at all: a payload that the
  // store does not take whole is neither recorded nor reported, and the next pass fetches it again
  // without leaving half of it behind.
  DatabaseLib::VerbBatch batch(*database_);
  if (!batch.Opened()) {
    Log().LogCategory8(
        "CloudVerbClient::ProcessDownloadedVerbPayload() Payload %s could not be stored, %s",
        payload.uuid.c_str(), batch.Opened().Describe().c_str());
    result.outcome = batch.Opened();
    result.what = "payload " + payload.uuid + " could not be stored";
    return result;
  }
  for (size_t i = 0; i < payload.instructions.size(); ++i) {
    KumuloClientLib::Instruction& instruction = payload.instructions[i];
    const VerbKey& verb = keys[i];
    if (instruction.content.empty() && !instruction.contentUnreadable) continue;
    ++result.instructionCount;
    DatabaseLib::StoreOutcome stored;
    verbUnrecordable_ = false;
    if (recentCounts_.count(KeyDigest(verb.key)) != 0) {
      // A feed that stands still, comes back empty or goes back hands it over again.
      Log().LogCategory8(
          "CloudVerbClient::ProcessDownloadedVerbPayload() Verb %s was stored at an earlier fetch; "
          "it is not stored again",
          verb.verbId.c_str());
    } else {
      stored = StoreInstruction(instruction, datasetCipher);
    }
    // Stored or not, the verb's bytes are not needed again: their memory goes back at once.
    std::vector<uint8_t>().swap(instruction.content);
    if (!stored) {
      Log().LogCategory8(
          "CloudVerbClient::ProcessDownloadedVerbPayload() Verb %s could not be stored, %s",
          verb.verbId.c_str(), stored.Describe().c_str());
      result.outcome = stored;
      result.what = "verb " + verb.verbId + " could not be stored";
      result.failed = &verb;
      return result;
    }
    result.stored.push_back(&verb);
  }
  Log().LogCategory8("CloudVerbClient::ProcessDownloadedVerbPayload() Adding payload to queue");

  // An empty state is no position: storing it would make the next pass fetch the feed from its
  // start again.
  DatabaseLib::StoreOutcome stateStored;
  if (!payload.syncState.empty()) {
    stateStored = database_->SetSyncState(payload.syncState, dataPath_, UtilsLib::ResourceKindVerb);
  }
  const DatabaseLib::StoreOutcome committed = stateStored ? batch.Commit() : stateStored;
  if (!committed) {
    Log().LogCategory8(
        "CloudVerbClient::ProcessDownloadedVerbPayload() Payload %s with sync state %s could not "
        "be "
        "stored, %s",
        payload.uuid.c_str(), payload.syncState.c_str(), committed.Describe().c_str());
    result.outcome = committed;
    result.what = "payload " + payload.uuid + " could not be stored";
  }
  return result;
}

void PayloadStore::RememberStored(const std::string& key) {
  const uint64_t digest = KeyDigest(key);
  recentOrder_.push_back(digest);
  ++recentCounts_[digest];
  if (recentOrder_.size() <= kRecentVerbsKept) return;
  const auto oldest = recentCounts_.find(recentOrder_.front());
  if (--oldest->second == 0) recentCounts_.erase(oldest);
  recentOrder_.pop_front();
}

void PayloadStore::NoteRefusedVerb(const VerbKey& verb, const DatabaseLib::StoreOutcome& failure) {
  if (!verbUnrecordable_) {
    if (!failure.RolledBackForTheValues()) return;
    // A plain verb taken tells this verb's refusal from a store that refuses every verb, which may
    // be mended: then the page waits as for any failure of the store.
    if (!TakesPlainVerb(true, verb.verbId)) return;
  }
  refusedVerbs_.emplace(verb.key, verb.verbId);
  Log().LogCategory8(
      "CloudVerbClient::ProcessDownloadedVerbPayload() Verb %s is refused by the store; at the "
      "next "
      "fetch of its page it is recorded as failed, or reported to the queue parser as failed",
      verb.verbId.c_str());
}

void PayloadStore::SettleRefusedVerbs(const std::vector<VerbKey>& keys) {
  std::unique_ptr<ZDQExt::QueueParser> parser;
  for (const VerbKey& verb : keys) {
    const auto refused = refusedVerbs_.find(verb.key);
    if (refused == refusedVerbs_.end()) continue;
    const std::string& verbId = verb.verbId;
    // On its own, outside the page's batch: a refusal here rolls back nothing else.
    const DatabaseLib::StoreOutcome recorded = database_->AddFailedVerb(verbId, cloudGuid_);
    if (recorded) {
      Log().LogCategory8(
          "CloudVerbClient::ProcessDownloadedVerbPayload() Verb %s, refused by the store, is "
          "recorded as failed",
          verbId.c_str());
    } else if (!recorded.RefusesTheValues()) {
      Log().LogCategory8(
          "CloudVerbClient::ProcessDownloadedVerbPayload() Verb %s could not be recorded as "
          "failed, %s",
          verbId.c_str(), recorded.Describe().c_str());
      ThrowStoreFailure("verb " + verbId + " could not be recorded as failed", recorded);
    } else {
      Log().LogCategory8(
          "CloudVerbClient::ProcessDownloadedVerbPayload() Verb %s cannot be recorded as failed, "
          "%s; its failure is reported to the queue parser",
          verbId.c_str(), recorded.Describe().c_str());
      if (!parser) parser = ZDQExt::QueueParser::Create();
      parser->NotifyFailedVerb(verbId, DatabaseLib::ServerDatabase::kFailedVerbError, dataPath_);
    }
    // Settled: from now on the page passes over it as over any verb it handed over before.
    refusedVerbs_.erase(refused);
    RememberStored(verb.key);
  }
}

DatabaseLib::StoreOutcome PayloadStore::TakesPlainVerb(bool pending, const std::string& verbId) {
  const DatabaseLib::StoreOutcome taken = database_->TakesPlainVerb(pending, cloudGuid_);
  if (!taken) {
    // The store refuses every verb, not this one's values: that may be mended, and the page waits.
    Log().LogCategory8(
        "CloudVerbClient::ProcessDownloadedVerbPayload() Verb %s was refused by the store, and so "
        "is any %s verb, %s",
        verbId.c_str(), pending ? "waiting" : "failed", taken.Describe().c_str());
  }
  return taken;
}

DatabaseLib::StoreOutcome PayloadStore::StoreFailedVerb(const std::string& verbId) {
  const DatabaseLib::StoreOutcome recorded = database_->AddFailedVerb(verbId, cloudGuid_);
  if (recorded || !recorded.RefusesTheValues()) return recorded;
  const DatabaseLib::StoreOutcome plainRecorded = TakesPlainVerb(false, verbId);
  if (!plainRecorded) return plainRecorded;
  // Not even its failure can be recorded here. Reporting it to the queue parser now would call out
  // with the batch open, and later would lose it to a kill: the page waits one fetch, which
  // reports it first.
  verbUnrecordable_ = true;
  Log().LogCategory8(
      "CloudVerbClient::ProcessDownloadedVerbPayload() Verb %s cannot be recorded as failed "
      "either, %s",
      verbId.c_str(), recorded.Describe().c_str());
  return recorded;
}

DatabaseLib::StoreOutcome PayloadStore::StoreInstruction(KumuloClientLib::Instruction& instruction,
                                                         SecurityLib::AesCipher& datasetCipher) {
  const std::string verbId = VerbUnpacker::VerbIdOf(instruction);
  const std::optional<std::string> verbText = VerbUnpacker::Unpack(instruction, datasetCipher);
  if (!verbText) return StoreFailedVerb(verbId);
  const DatabaseLib::StoreOutcome stored = database_->AddPendingVerb(*verbText, verbId, cloudGuid_);
  if (stored) {
    Log().LogCategory8(
        "CloudVerbClient::ProcessDownloadedVerbPayload() Downloaded and decrypted verb %s",
        verbId.c_str());
    return stored;
  }
  // A failure of the store (locked, full) may pass: the page is fetched again. A refusal of this
  // verb's values would meet it every time and hold up the feed for good, so the verb is recorded
  // as failed instead.
  if (!stored.RefusesTheValues()) return stored;
  const DatabaseLib::StoreOutcome plainTaken = TakesPlainVerb(true, verbId);
  if (!plainTaken) return plainTaken;
  Log().LogCategory8(
      "CloudVerbClient::ProcessDownloadedVerbPayload() Verb %s was refused by the store, %s; it is "
      "recorded as failed",
      verbId.c_str(), stored.Describe().c_str());
  return StoreFailedVerb(verbId);
}

}  // namespace ServerLib
