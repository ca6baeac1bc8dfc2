#pragma once

#include <utility>

#include "store/StoreOutcome.h"

namespace DatabaseLib {

class ServerDatabase;

// Verb writes of a store made as one transaction (ServerDatabase::BeginVerbBatch): opened by the
// constructor, committed by Commit, rolled back by the destructor when not committed. It serves
// two patterns:
//   - a payload's verbs and its sync state, stored whole or not at all (Commit);
//   - a trial (Trial): a change that must be able to follow a call out (the move of a verb that the
//     queue parser is about to apply, the count of a failure about to be reported) is made inside
//     a batch that is rolled back at once; the call is then made with no transaction open, and the
//     change itself after it. So the store is never held locked while another party works.
// While open it holds the store's write lock: keep it on one thread and short, and make no call out
// and take no other lock inside it. The store must outlive it. Neither copied nor moved.
class VerbBatch {
 public:
  explicit VerbBatch(ServerDatabase& store);
  ~VerbBatch();
  VerbBatch(const VerbBatch&) = delete;
  VerbBatch& operator=(const VerbBatch&) = delete;

  // Whether the transaction opened. When it did not, nothing is held and Commit gives the same.
  const StoreOutcome& Opened() const { return opened_; }
  // Commits (rolling back when the commit fails). Ok when the writes are in the store; once called,
  // the batch is closed.
  StoreOutcome Commit();
  // Rolls the writes back now. Ok when no transaction is left open; a failure when the ROLLBACK
  // failed and the transaction stays open on the connection (the store ends it before its next
  // write). Once called, the batch is closed.
  StoreOutcome RollBack();

  // Whether the store takes `change` (a callable returning the StoreOutcome of its writes) now: it
  // is made inside a batch, which is then rolled back whatever it gave. Ok when the batch opened,
  // the change took effect and the rollback left no transaction open (so that nothing is held
  // locked during the call that follows); otherwise the first failure. The store's rows are left
  // as they were.
  template <typename Change>
  static StoreOutcome Trial(ServerDatabase& store, Change&& change) {
    VerbBatch trial(store);
    if (!trial.Opened()) return trial.Opened();
    const StoreOutcome changed = std::forward<Change>(change)();
    const StoreOutcome undone = trial.RollBack();
    return changed ? undone : changed;
  }

 private:
  ServerDatabase& store_;
  StoreOutcome opened_;
  bool open_;
};

}  // namespace DatabaseLib
