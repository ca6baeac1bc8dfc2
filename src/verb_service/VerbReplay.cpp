#include "verb_service/VerbReplay.h"

#include <exception>
#include <utility>

#include "foundation/Logger.h"
#include "foundation/ServiceStop.h"
#include "platform/QueueParser.h"
#include "store/VerbBatch.h"

namespace ServerLib {
namespace {

LoggingLib::Logger& Log() { return LoggingLib::Logger::Instance(); }

// The replay's last line; returns `result`.
bool Ended(bool result) {
  Log().LogCategory8("CloudVerbClient::ReplayVerbs() End(%s)", result ? "true" : "false");
  return result;
}

}  // namespace

VerbReplay::VerbReplay(std::shared_ptr<DatabaseLib::ServerDatabase> database,
                       const std::string& dataPath, const std::string& cloudGuid)
    : database_(std::move(database)), dataPath_(dataPath), cloudGuid_(cloudGuid) {}

bool VerbReplay::MoveVerbsAppliedBefore() {
  if (appliedNotMoved_.empty()) return true;
  for (auto it = appliedNotMoved_.begin(); it != appliedNotMoved_.end();) {
    const std::string& verbId = it->verbId;
    const DatabaseLib::StoreOutcome moved =
        Recorded(database_->MoveVerbToProcessed(verbId, cloudGuid_, &it->verb));
    if (!moved) {
      Log().LogCategory8(
          "CloudVerbClient::ReplayVerbs() Verb %s, applied before, still could not be moved to "
          "VerbsProcessed, %s",
          verbId.c_str(), moved.Describe().c_str());
      return false;
    }
    Log().LogCategory8(
        "CloudVerbClient::ReplayVerbs() Verb %s, applied before, moved to VerbsProcessed",
        verbId.c_str());
    it = appliedNotMoved_.erase(it);
  }
  // Nothing was offered after them: the verb offered last is recorded now.
  offerUnsettled_ = false;
  return true;
}

bool VerbReplay::CountAttemptsMadeBefore() {
  const bool reportAwaited = AwaitsItsCount(DatabaseLib::ServerDatabase::VerbRows::kFailed);
  bool all = true;
  for (auto it = notCounted_.begin(); it != notCounted_.end();) {
    const std::string& verbId = it->verbId;
    const DatabaseLib::StoreOutcome counted =
        Recorded(database_->IncrementReplayAttempts(verbId, cloudGuid_, it->rows, &it->verb));
    if (!counted) {
      Log().LogCategory8(
          "CloudVerbClient::ReplayVerbs() %s of verb %s, %s before, still could not be counted, %s",
          it->rows == DatabaseLib::ServerDatabase::VerbRows::kFailed ? "Failure" : "Refusal",
          verbId.c_str(),
          it->rows == DatabaseLib::ServerDatabase::VerbRows::kFailed ? "reported" : "made",
          counted.Describe().c_str());
      all = false;
      ++it;
      continue;
    }
    it = notCounted_.erase(it);
  }
  // Nothing was reported after it: the failure reported last is recorded now.
  if (reportAwaited && !AwaitsItsCount(DatabaseLib::ServerDatabase::VerbRows::kFailed)) {
    reportUnsettled_ = false;
  }
  return all;
}

bool VerbReplay::AwaitsItsCount(DatabaseLib::ServerDatabase::VerbRows rows) const {
  for (const auto& attempt : notCounted_) {
    if (attempt.rows == rows) return true;
  }
  return false;
}

DatabaseLib::StoreOutcome VerbReplay::Recorded(const DatabaseLib::StoreOutcome& outcome) {
  trialFirst_ = !outcome;
  return outcome;
}

// One replay's waiting verbs as listed, how many of them it has handled, and its result so far.
struct VerbReplay::Pass {
  DatabaseLib::ServerDatabase::PendingVerbRows pending;
  DatabaseLib::ServerDatabase::FailedVerbMap failed;
  int handled = 0;  // reported, or read for their offer
  bool result = true;
};

bool VerbReplay::Replay() {
  Log().LogCategory8("CloudVerbClient::ReplayVerbs() Begin");
  Pass pass;
  // What waits for its move or count comes first (see the state table in the header).
  pass.result = CountAttemptsMadeBefore();
  if (!MoveVerbsAppliedBefore() ||
      AwaitsItsCount(DatabaseLib::ServerDatabase::VerbRows::kPending)) {
    return Ended(false);
  }
  if (!ListWaitingVerbs(pass)) return Ended(false);
  // Nothing waits: no queue parser is made.
  if (pass.failed.empty() && pass.pending.empty()) return Ended(pass.result);
  if (!HandOverWaitingVerbs(pass)) return Ended(false);
  return Ended(pass.result);
}

bool VerbReplay::ListWaitingVerbs(Pass& pass) {
  // The waiting verbs are listed without their texts, and each text is read when its turn comes, so
  // the replay holds one verb at a time however large the backlog is.
  DatabaseLib::StoreOutcome listed = database_->GetPendingVerbRows(pass.pending, cloudGuid_);
  if (listed) listed = database_->GetFailedPendingVerbs(pass.failed, cloudGuid_);
  if (!listed) {
    // Offering part of them could apply a verb before one that sorts ahead of it; nothing changes
    // (and a failure left unread must not pass for none, see reportUnsettled_).
    Log().LogCategory8("CloudVerbClient::ReplayVerbs() Waiting verbs could not be read, %s",
                       listed.Describe().c_str());
    return false;
  }
  // Nothing listed: no entry of the queue parser can stand for a verb that still waits.
  if (pass.pending.empty()) offerUnsettled_ = false;
  if (pass.failed.empty()) reportUnsettled_ = false;
  return true;
}

bool VerbReplay::HandOverWaitingVerbs(Pass& pass) {
  std::unique_ptr<ZDQExt::QueueParser> parser;
  try {
    parser = ZDQExt::QueueParser::Create();
  } catch (const std::exception& e) {
    // Nothing is offered or reported, so every verb keeps its state for a later replay.
    Log().LogCategory8("CloudVerbClient::ReplayVerbs() Queue parser unavailable, %s", e.what());
    return false;
  }
  try {
    if (!ReportFailedVerbs(*parser, pass)) {
      Log().LogCategory8("Found %d verbs to replay", static_cast<int>(pass.pending.size()));
      OfferPendingVerbs(*parser, pass);
    }
  } catch (const std::exception& e) {
    Log().LogCategory8("CloudVerbClient::ReplayVerbs() Exception, %s", e.what());
    throw;
  }
  return true;
}

bool VerbReplay::StopAsked(Pass& pass) {
  // A stop ends the replay between two verbs; what is left waits for the next start.
  if (!UtilsLib::ServiceStop::IsRequested()) return false;
  Log().LogCategory8(
      "CloudVerbClient::ReplayVerbs() Stop asked for, %d verbs left waiting for the next start",
      static_cast<int>(pass.failed.size() + pass.pending.size()) - pass.handled);
  pass.result = false;
  return true;
}

bool VerbReplay::ReportFailedVerbs(ZDQExt::QueueParser& parser, Pass& pass) {
  for (const auto& entry : pass.failed) {
    if (StopAsked(pass)) return true;
    // A report waiting for its count stays the last one (state table in the header). Nothing
    // else the store refused is still waiting here, so no report needs a trial of its count.
    if (AwaitsItsCount(DatabaseLib::ServerDatabase::VerbRows::kFailed)) break;
    Log().LogCategory8("CloudVerbClient::ReplayVerbs() Invalid verb content %s",
                       entry.first.c_str());
    reportUnsettled_ = true;
    parser.NotifyFailedVerb(entry.first, entry.second, dataPath_);
    const DatabaseLib::StoreOutcome counted = Recorded(database_->IncrementReplayAttempts(
        entry.first, cloudGuid_, DatabaseLib::ServerDatabase::VerbRows::kFailed));
    if (counted) {
      reportUnsettled_ = false;
    } else {
      notCounted_.push_back({entry.first, DatabaseLib::ServerDatabase::VerbRows::kFailed, {}});
      Log().LogCategory8(
          "CloudVerbClient::ReplayVerbs() Failure of verb %s was reported but could not be "
          "counted, %s",
          entry.first.c_str(), counted.Describe().c_str());
      pass.result = false;
    }
    ++pass.handled;
  }
  return false;
}

void VerbReplay::OfferPendingVerbs(ZDQExt::QueueParser& parser, Pass& pass) {
  for (const auto& row : pass.pending) {
    if (StopAsked(pass) || !OfferPendingVerb(parser, row, pass)) break;
  }
}

bool VerbReplay::OfferPendingVerb(ZDQExt::QueueParser& parser,
                                  const DatabaseLib::ServerDatabase::PendingVerbRow& row,
                                  Pass& pass) {
  const std::string& verbId = row.verbId;
  DatabaseLib::ServerDatabase::PendingVerb verb;
  bool waiting = false;
  const DatabaseLib::StoreOutcome read =
      database_->GetPendingVerbText(row, cloudGuid_, verb, waiting);
  if (!read) {
    // Going on would apply later verbs before this one; the next replay starts here again.
    Log().LogCategory8("CloudVerbClient::ReplayVerbs() Verb %s could not be read, %s",
                       verbId.c_str(), read.Describe().c_str());
    pass.result = false;
    return false;
  }
  ++pass.handled;
  if (!waiting) {
    Log().LogCategory8("CloudVerbClient::ReplayVerbs() Verb %s no longer waits", verbId.c_str());
    return true;
  }
  if (!MoveCanFollow(verbId, verb)) {
    pass.result = false;
    return false;
  }
  Log().LogCategory8("CloudVerbClient::ReplayVerbs() Begin - Replay verb");
  Log().LogCategory8("CloudVerbClient::ReplayVerbs() Verb content %s", verb.text.c_str());
  offerUnsettled_ = true;
  if (parser.VerbReceived(verb.text, dataPath_, false) != 0) {
    if (!MoveApplied(verbId, verb)) {
      pass.result = false;
      return false;
    }
  } else {
    pass.result = false;  // a refusal; the verbs after it are still offered
    if (!CountRefused(verbId, verb)) return false;
  }
  Log().LogCategory8("CloudVerbClient::ReplayVerbs() End - Replay verb");
  return true;
}

bool VerbReplay::MoveCanFollow(const std::string& verbId,
                               const DatabaseLib::ServerDatabase::PendingVerb& verb) {
  if (!trialFirst_) return true;
  // A verb whose move cannot follow is not offered. No transaction is open while the queue parser
  // applies the verb, so the store stays free for the parser itself and for other programs.
  const DatabaseLib::StoreOutcome movable = DatabaseLib::VerbBatch::Trial(
      *database_, [&] { return database_->MoveVerbToProcessed(verbId, cloudGuid_, &verb); });
  if (movable) return true;
  Log().LogCategory8(
      "CloudVerbClient::ReplayVerbs() Verb %s is not offered, its move to VerbsProcessed "
      "cannot be made, %s",
      verbId.c_str(), movable.Describe().c_str());
  return false;
}

bool VerbReplay::MoveApplied(const std::string& verbId,
                             DatabaseLib::ServerDatabase::PendingVerb& verb) {
  Log().LogCategory8("CloudVerbClient::ReplayVerbs() Replayed verb %s", verbId.c_str());
  // The row offered, and copies of it stored again; never a row of its VerbId with other content,
  // which is offered in its own turn.
  const DatabaseLib::StoreOutcome moved =
      Recorded(database_->MoveVerbToProcessed(verbId, cloudGuid_, &verb));
  if (moved) {
    offerUnsettled_ = false;
    return true;
  }
  // Applied: only its move is retried from now on; the verbs after it wait.
  appliedNotMoved_.push_back({verbId, std::move(verb)});
  Log().LogCategory8(
      "CloudVerbClient::ReplayVerbs() Verb %s was applied but could not be moved to "
      "VerbsProcessed, %s",
      verbId.c_str(), moved.Describe().c_str());
  return false;
}

bool VerbReplay::CountRefused(const std::string& verbId,
                              DatabaseLib::ServerDatabase::PendingVerb& verb) {
  Log().LogCategory8("CloudVerbClient::ReplayVerbs() Failed to process verb %s", verbId.c_str());
  offerUnsettled_ = false;  // refused: not applied, so nothing of it was written
  const DatabaseLib::StoreOutcome counted = Recorded(database_->IncrementReplayAttempts(
      verbId, cloudGuid_, DatabaseLib::ServerDatabase::VerbRows::kPending, &verb));
  if (counted) return true;
  // Refused: only its count is retried from now on; the verbs after it wait.
  notCounted_.push_back({verbId, DatabaseLib::ServerDatabase::VerbRows::kPending, std::move(verb)});
  Log().LogCategory8("CloudVerbClient::ReplayVerbs() Refusal of verb %s could not be counted, %s",
                     verbId.c_str(), counted.Describe().c_str());
  return false;
}

}  // namespace ServerLib
