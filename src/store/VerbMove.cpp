/*
 * Opens a store batch and makes one verb's move inside it in the constructor, then commits or
 * rolls it back; open_ keeps the batch from being ended twice.
 */
#include "store/VerbMove.h"

#include "store/ServerDatabase.h"

namespace DatabaseLib {

VerbMove::VerbMove(ServerDatabase& store, const std::string& verbId, const std::string& datasetId)
    : store_(store), prepared_(store.BeginVerbBatch()) {
  if (!prepared_) return;
  open_ = true;
  prepared_ = store_.MoveVerbToProcessed(verbId, datasetId);
  // A failed move ends the batch at once, so nothing stays locked and prepared_ keeps the move's
  // failure.
  if (!prepared_) Cancel();
}

VerbMove::~VerbMove() { Cancel(); }

StoreOutcome VerbMove::Commit() {
  if (!open_) {
    return prepared_.Ok() ? StoreOutcome::Failed(1000, "the verb move has already ended") : prepared_;
  }
  open_ = false;
  return store_.EndVerbBatch(true);
}

void VerbMove::Cancel() {
  if (!open_) return;
  open_ = false;
  store_.EndVerbBatch(false);
}

}  // namespace DatabaseLib
