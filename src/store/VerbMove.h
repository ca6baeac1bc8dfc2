#pragma once

#include <string>

#include "store/StoreOutcome.h"

namespace DatabaseLib {

class ServerDatabase;

// The move of one verb from VerbsPending to VerbsProcessed (ServerDatabase::MoveVerbToProcessed),
// made ready before the verb is handed to the queue parser and kept only once the parser applied
// it: the constructor opens a verb batch of the store (its write lock and BEGIN IMMEDIATE) and
// makes the record and the delete inside it; Commit makes them durable; Cancel, or the destructor
// when not committed, rolls them back. So a verb is offered only when its move can follow, and a
// verb that is refused, or whose offer throws, keeps its VerbsPending rows untouched.
//
// While open it holds the store's write lock and the database's write lock: keep it on one thread
// (the store's worker) and short. The delete of a large verb can make SQLite take the database's
// exclusive lock at once, and other programs' reads then wait until the move ends. The store must
// outlive it. Neither copied nor moved.
class VerbMove {
 public:
  VerbMove(ServerDatabase& store, const std::string& verbId, const std::string& datasetId);
  ~VerbMove();
  VerbMove(const VerbMove&) = delete;
  VerbMove& operator=(const VerbMove&) = delete;

  // Whether the move is ready: the batch opened and the verb's delete took effect inside it. When it
  // is not, nothing is held any more and the verb's rows are as they were.
  const StoreOutcome& Prepared() const { return prepared_; }
  // Commits (rolling back when the commit fails). Ok when the verb has left VerbsPending for good;
  // once called, the move is closed.
  StoreOutcome Commit();
  // Rolls the move back now; the verb stays waiting. Nothing happens once the move is closed.
  void Cancel();

 private:
  ServerDatabase& store_;
  StoreOutcome prepared_;
  bool open_ = false;
};

}  // namespace DatabaseLib
