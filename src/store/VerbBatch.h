#pragma once

#include "store/StoreOutcome.h"

namespace DatabaseLib {

class ServerDatabase;

// The verb writes of one payload, and its sync state, as one transaction of a store
// (ServerDatabase::BeginVerbBatch): opened by the constructor, committed by Commit, rolled back by
// the destructor when not committed, so a payload is stored whole or not at all. While open it
// holds the store's write lock: keep it on one thread and short, and take no other lock inside it.
// The store must outlive it. Neither copied nor moved.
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

 private:
  ServerDatabase& store_;
  StoreOutcome opened_;
  bool open_;
};

}  // namespace DatabaseLib
