/*
 * Opens a store transaction on construction and ends it at most once, through Commit, RollBack or
 * the destructor, with open_ tracking whether it is still open.
 */
#include "store/VerbBatch.h"

#include "store/ServerDatabase.h"

namespace DatabaseLib {

VerbBatch::VerbBatch(ServerDatabase& store) : store_(store), opened_(store.BeginVerbBatch()) {
  open_ = opened_.Ok();
}

VerbBatch::~VerbBatch() {
  if (open_) store_.EndVerbBatch(false);
}

StoreOutcome VerbBatch::RollBack() {
  if (!open_) {
    // A batch that never opened reports its opening failure again; one that has already ended
    // reports the wrapper's code, 1000.
    return opened_.Ok() ? StoreOutcome::Failed(1000, "the verb batch has already ended") : opened_;
  }
  open_ = false;
  return store_.EndVerbBatch(false);
}

StoreOutcome VerbBatch::Commit() {
  if (!open_) {
    return opened_.Ok() ? StoreOutcome::Failed(1000, "the verb batch has already ended") : opened_;
  }
  open_ = false;
  return store_.EndVerbBatch(true);
}

}  // namespace DatabaseLib
