#pragma once

#include <memory>
#include <string>
#include <vector>

#include "store/ServerDatabase.h"

namespace ZDQExt {
class QueueParser;
}  // namespace ZDQExt

namespace ServerLib {

// Hands a dataset's stored verbs to the queue parser: failed verbs reported, pending verbs offered,
// and records each outcome (a move to VerbsProcessed, a count in ReplayAttempts) in the store.
//
// Its recovery state lives for the process (worker thread, under the client's queue lock). The
// queue parser knows a verb again only while it is the last entry it wrote, so a verb left by a
// kill between its call out and its recorded outcome must be written first: it is offered (or
// reported) before any other, and no download, whose verbs may sort before it, runs until then.
//
//   state             set when                         cleared when                  meanwhile
//   offerUnsettled_   made; before each offer          its move stored, it refused,  no download
//                                                      no pending verb listed
//   reportUnsettled_  made; before each report         its count stored, no failed   no download
//                                                      verb listed
//   appliedNotMoved_  an applied verb's move failed    its move retried and stored   no call out
//   notCounted_       a report's or refusal's count    its count retried and stored  see below
//                     failed
//   trialFirst_       the store refused a move/count   it stores the next one        trials first
//
// A verb in appliedNotMoved_ or notCounted_ is never offered or reported again by this object:
// the next replays first retry only its move or count. A refusal waiting for its count holds back
// every call out (after a restart it would be offered again first); a report waiting for its count
// holds back every other report. With trialFirst_ set, each move is tried in a rolled-back
// transaction (VerbBatch::Trial) before its verb is offered: a verb whose move cannot be recorded
// is not handed over, and the verbs after it wait. Once the store takes a move or count again, the
// path is the plain one. (trialFirst_ is set only while what the store refused still waits, and a
// report then waits too: a report needs no trial.)
class VerbReplay {
 public:
  // `cloudGuid` is the client's, read at each call.
  VerbReplay(std::shared_ptr<DatabaseLib::ServerDatabase> database, const std::string& dataPath,
             const std::string& cloudGuid);

  // Reports the failed verbs, then offers the pending ones (one text read at a time), each in
  // VerbId order, then arrival, to a queue parser made for the call; no store transaction is open
  // while it works. A failure is counted after its report; a verb is moved once applied and counted
  // once refused; a move or count reaches the row offered and copies of it, never a row of its
  // VerbId with other content. Once a stop is asked for (UtilsLib::ServiceStop), nothing more is
  // handed over. True when every pending verb was applied (or none waited); false, logged, when
  // one was refused, no parser could be made, the verbs could not be listed (nothing changes) or
  // read, an outcome could not be recorded (now or retried), or a stop ended it. Throws what the
  // queue parser throws; the verb in hand keeps its state.
  bool Replay();

  // offerUnsettled_ or reportUnsettled_ (see the table above): no download may run yet.
  bool LastOfferUnsettled() const { return offerUnsettled_ || reportUnsettled_; }

 private:
  // One replay's listed verbs and its result so far (defined with Replay).
  struct Pass;

  // The steps of Replay, in their order. Each logs what fails; none logs the replay's end.
  // Lists the pending verbs (without their texts), then the failed ones, into `pass`; false when
  // the store cannot list them.
  bool ListWaitingVerbs(Pass& pass);
  // Makes a queue parser, reports the failed verbs to it, then offers the pending ones unless a
  // stop ended the reports; false when no parser could be made (nothing handed over).
  bool HandOverWaitingVerbs(Pass& pass);
  // Reports each failed verb and counts it; true when a stop ended the reports.
  bool ReportFailedVerbs(ZDQExt::QueueParser& parser, Pass& pass);
  // Offers the pending verbs in turn until a stop, or one whose outcome holds back the rest.
  void OfferPendingVerbs(ZDQExt::QueueParser& parser, Pass& pass);
  // Reads one listed verb, tries its move first (trialFirst_), offers it and records the outcome;
  // false when the verbs after it must wait.
  bool OfferPendingVerb(ZDQExt::QueueParser& parser,
                        const DatabaseLib::ServerDatabase::PendingVerbRow& row, Pass& pass);
  // True when the move of the verb about to be offered can be made: always without trialFirst_,
  // else as its trial found.
  bool MoveCanFollow(const std::string& verbId,
                     const DatabaseLib::ServerDatabase::PendingVerb& verb);
  // Moves an applied verb; false when it failed (`verb` then moved into appliedNotMoved_).
  bool MoveApplied(const std::string& verbId, DatabaseLib::ServerDatabase::PendingVerb& verb);
  // Counts a refused verb; false when it failed (`verb` then moved into notCounted_).
  bool CountRefused(const std::string& verbId, DatabaseLib::ServerDatabase::PendingVerb& verb);
  // True, logged and the replay's result false, once a stop is asked for.
  static bool StopAsked(Pass& pass);

  // Retries the moves of appliedNotMoved_; false (logged) when one still fails.
  bool MoveVerbsAppliedBefore();
  // Retries the counts of notCounted_, forgetting those made; false (logged) when one still fails.
  bool CountAttemptsMadeBefore();
  // A failure reported (kFailed) / a verb refused (kPending) waits in notCounted_ for its count.
  bool AwaitsItsCount(DatabaseLib::ServerDatabase::VerbRows rows) const;
  // The outcome of a move or count made (not tried), noted in trialFirst_.
  DatabaseLib::StoreOutcome Recorded(const DatabaseLib::StoreOutcome& outcome);

  std::shared_ptr<DatabaseLib::ServerDatabase> database_;
  const std::string dataPath_;
  const std::string& cloudGuid_;
  // A verb handed to the queue parser: its VerbId and what its row held, which names the rows its
  // move or count stands for.
  struct OfferedVerb {
    std::string verbId;
    DatabaseLib::ServerDatabase::PendingVerb verb;
  };
  std::vector<OfferedVerb> appliedNotMoved_;
  struct UncountedAttempt {
    std::string verbId;
    DatabaseLib::ServerDatabase::VerbRows rows;
    DatabaseLib::ServerDatabase::PendingVerb verb;
  };
  std::vector<UncountedAttempt> notCounted_;
  bool trialFirst_ = false;
  bool offerUnsettled_ = true;
  bool reportUnsettled_ = true;
};

}  // namespace ServerLib
