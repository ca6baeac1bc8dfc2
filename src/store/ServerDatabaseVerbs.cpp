// ServerDatabase's verb tables, VerbsPending and VerbsProcessed (the rest: ServerDatabase.cpp).
#include "store/ServerDatabase.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>

#include "foundation/ScopedLock.h"
#include "store/StatementTemplate.h"
#include "store/VerbBatch.h"
#include "store/VerbStatements.h"

namespace DatabaseLib {

namespace {

// The verb in column `index` of the current row: its bytes up to the first zero byte (all of them
// when there is none) and those from that byte on, each copied once from SQLite's buffer; NULL
// reads as "".
ServerDatabase::PendingVerb VerbOf(const SQLiteStatement& row, int index) {
  ServerDatabase::PendingVerb verb;
  const void* data = sqlite3_column_blob(row.Handle(), index);
  const int size = sqlite3_column_bytes(row.Handle(), index);
  if (data == nullptr || size <= 0) return verb;
  const auto* begin = static_cast<const char*>(data);
  const size_t text = strnlen(begin, static_cast<size_t>(size));
  verb.text.assign(begin, text);
  verb.beyondZero.assign(begin + text, static_cast<size_t>(size) - text);
  return verb;
}

// The stored bytes of `verb`: its text itself for nearly every verb, else both parts joined in
// `whole`.
const std::string& StoredBytes(const ServerDatabase::PendingVerb& verb, std::string& whole) {
  if (verb.beyondZero.empty()) return verb.text;
  whole = verb.text + verb.beyondZero;
  return whole;
}

// The VerbId in column `index` of the current row, every byte of it: a VerbId holds whatever the
// cloud sent, a zero byte included, and the verb's rows are found again only by all of it. NULL
// reads as "".
std::string VerbIdOf(const SQLiteStatement& row, int index) {
  const void* data = sqlite3_column_blob(row.Handle(), index);
  const int size = sqlite3_column_bytes(row.Handle(), index);
  if (data == nullptr || size <= 0) return std::string();
  return std::string(static_cast<const char*>(data), static_cast<size_t>(size));
}

}  // namespace

StoreOutcome ServerDatabase::AddPendingVerb(const std::string& verbText, const std::string& verbId,
                                            const std::string& datasetId) {
  UtilsLib::ScopedLock lock(writeLock_);
  const StoreOutcome ended = EndTransactionLeftOpen();
  if (!ended) return ended;
  return InsertVerb(&verbText, verbId, datasetId);
}

StoreOutcome ServerDatabase::AddFailedVerb(const std::string& verbId,
                                           const std::string& datasetId) {
  UtilsLib::ScopedLock lock(writeLock_);
  const StoreOutcome ended = EndTransactionLeftOpen();
  if (!ended) return ended;
  return InsertVerb(nullptr, verbId, datasetId);
}

StoreOutcome ServerDatabase::InsertVerb(const std::string* verbText, const std::string& verbId,
                                        const std::string& datasetId) {
  const int64_t id = NextId("VerbsPending");
  if (verbText != nullptr) {
    return KeptInBatch(
        RunWrite(connection_,
                 "INSERT INTO VerbsPending(id, Verb, VerbId, DatasetId, ReplayAttempts, VerbError) "
                 "VALUES(%lld,?,'%s','%s',0,0);",
                 {Integer(id), Blob(*verbText), Text(verbId), Text(datasetId)}));
  }
  return KeptInBatch(RunWrite(
      connection_,
      "INSERT INTO VerbsPending(id, VerbError, VerbId, DatasetId, ReplayAttempts) "
      "VALUES(%lld, %lld,'%s','%s',0);",
      {Integer(id), Integer(ServerDatabase::kFailedVerbError), Text(verbId), Text(datasetId)}));
}

StoreOutcome ServerDatabase::TakesPlainVerb(bool pending, const std::string& datasetId) {
  UtilsLib::ScopedLock lock(writeLock_);
  bool made = false;
  StoreOutcome taken;
  // The insert's own outcome is the answer (`taken`); the probe's is that of its undoing.
  const auto probe = [&] { return ProbeToSavepoint(pending, datasetId, made, taken); };
  // Outside a batch, in a trial of its own: the insert is undone to its savepoint inside it, so no
  // read of the connection sees it even when the trial's ROLLBACK fails and leaves it open.
  const StoreOutcome undone = batchOpen_ ? probe() : VerbBatch::Trial(*this, probe);
  if (!made) return undone;  // nothing was inserted
  if (undone) return taken;
  return StoreOutcome::Failed(SQLiteException::kWrapperError,
                              "a probe of the store could not be undone, " + undone.Describe());
}

StoreOutcome ServerDatabase::ProbeToSavepoint(bool pending, const std::string& datasetId,
                                              bool& made, StoreOutcome& taken) {
  const std::string plainId = "00000000000000000000000000000000";
  const std::string plainText = "{}";
  // The transaction's own writes stay: the insert alone is undone. A batch the database rolled back
  // has no transaction: the probe's own takes the write lock as it begins, since a savepoint would
  // begin a deferred one, which cannot wait for another write once it has read.
  const bool own = !connection_.InTransaction();
  if (own) {
    const StoreOutcome begun = BeginTransaction("BEGIN IMMEDIATE;");
    if (!begun) return begun;
  }
  const StoreOutcome saved =
      ExecOutcome(connection_, connection_.ExecuteStatement("SAVEPOINT verb_probe;"));
  if (!saved) {
    if (own) FinishTransaction(false);
    return saved;
  }
  made = true;
  taken = InsertVerb(pending ? &plainText : nullptr, plainId, datasetId);
  const StoreOutcome undone =
      ExecOutcome(connection_, connection_.ExecuteStatement("ROLLBACK TO verb_probe;"));
  const StoreOutcome released =
      ExecOutcome(connection_, connection_.ExecuteStatement("RELEASE verb_probe;"));
  const StoreOutcome ended = own ? FinishTransaction(false) : StoreOutcome();
  if (!undone) return undone;
  return released ? ended : released;
}

StoreOutcome ServerDatabase::KeptInBatch(const StoreOutcome& written) {
  // A refusal may roll the whole transaction back (RAISE(ROLLBACK) in a trigger, ON CONFLICT
  // ROLLBACK), and so may a full disk: the batch's earlier writes are gone, and any write made now
  // would stand on its own, committed at once.
  if (!batchOpen_ || connection_.InTransaction()) return written;
  return StoreOutcome::BatchRolledBack(
      "the database rolled the verb batch back, " + written.Describe(), written);
}

StoreOutcome ServerDatabase::MoveVerbToProcessed(const std::string& verbId,
                                                 const std::string& datasetId,
                                                 const PendingVerb* verb) {
  UtilsLib::ScopedLock lock(writeLock_);
  if (batchOpen_) return StageVerbMove(verbId, datasetId, verb);
  // IMMEDIATE: the write lock is taken (waited for) now; a deferred transaction that has read
  // could not wait for another program's write lock, and would fail at once.
  const StoreOutcome begun = BeginTransaction("BEGIN IMMEDIATE;");
  if (!begun) return begun;
  const StoreOutcome staged = StageVerbMove(verbId, datasetId, verb);
  if (!staged) {
    FinishTransaction(false);
    return staged;
  }
  const StoreOutcome committed = FinishTransaction(true);
  if (committed) return committed;
  // The commit failed (the database stayed locked, the disk is full) and was rolled back. A
  // transaction that is still open could not be ended: whatever ran now would only join it.
  if (connection_.InTransaction()) return committed;
  // Make the changes on their own instead, the delete first, so that the verb has no record unless
  // it has left VerbsPending.
  const StoreOutcome alone = DeleteVerbRows(verbId, datasetId, verb);
  if (!alone) return alone;
  RecordProcessed(verbId, datasetId);
  return alone;
}

StoreOutcome ServerDatabase::RecordProcessed(const std::string& verbId,
                                             const std::string& datasetId) {
  // The carried id holds only while no other connection has committed since it was taken: another
  // program (or store) may have added records, and the table need not have a key that would refuse
  // a taken id. The data version changes with every commit of another connection.
  const std::optional<int64_t> version = Guarded<std::optional<int64_t>>(std::nullopt, [&] {
    SQLiteStatement query = PrepareBound(connection_, "PRAGMA data_version;", {});
    if (query.Step() != SQLITE_ROW) return std::optional<int64_t>();
    return std::optional<int64_t>(query.ColumnInt64(0));
  });
  if (!version || version != processedId_.version) processedId_ = CarriedId();
  const bool carried = processedId_.next.has_value();
  const auto insert = [&](int64_t id) {
    return RunWrite(connection_,
                    "INSERT INTO VerbsProcessed(id, VerbId, DatasetId) VALUES(%lld,'%s','%s');",
                    {Integer(id), Text(verbId), Text(datasetId)});
  };
  int64_t id = carried ? *processedId_.next : NextId("VerbsProcessed");
  StoreOutcome recorded = insert(id);
  if (!recorded && carried && recorded.Code() == SQLITE_CONSTRAINT) {
    // Another program may have taken the id: read the largest again.
    id = NextId("VerbsProcessed");
    recorded = insert(id);
  }
  if (recorded && id > 0 && id < INT64_MAX && version) {
    if (connection_.InTransaction() && !firstRecordInTransaction_) {
      firstRecordInTransaction_ = CarriedId{id, version};
    }
    processedId_ = CarriedId{id + 1, version};
  } else {
    processedId_ = CarriedId();
  }
  return recorded;
}

StoreOutcome ServerDatabase::StageVerbMove(const std::string& verbId, const std::string& datasetId,
                                           const PendingVerb* verb) {
  const StoreOutcome recorded = RecordProcessed(verbId, datasetId);
  // Some failures (a full disk, an I/O error) make the database roll the whole transaction back:
  // a delete run now would stand on its own, committed at once.
  if (!connection_.InTransaction()) {
    processedId_ = CarriedId();
    return recorded
               ? StoreOutcome::Failed(SQLiteException::kWrapperError,
                                      "the database ended the move's transaction before its delete")
               : recorded;
  }
  // A record that cannot be written does not keep an applied verb waiting: the delete goes ahead.
  const StoreOutcome deleted = DeleteVerbRows(verbId, datasetId, verb);
  if (!deleted) return deleted;
  if (!connection_.InTransaction()) {
    processedId_ = CarriedId();
    return StoreOutcome::Failed(SQLiteException::kWrapperError,
                                "the database ended the move's transaction");
  }
  return deleted;
}

// A waiting verb must always be able to leave VerbsPending or be counted, whatever the length of
// its VerbId: these two are never refused for their length (the value is bound, not pasted).
StoreOutcome ServerDatabase::DeletePendingVerb(const std::string& verbId,
                                               const std::string& datasetId) {
  UtilsLib::ScopedLock lock(writeLock_);
  const StoreOutcome ended = EndTransactionLeftOpen();
  if (!ended) return ended;
  return DeleteVerbRows(verbId, datasetId, nullptr);
}

StoreOutcome ServerDatabase::DeleteVerbRows(const std::string& verbId, const std::string& datasetId,
                                            const PendingVerb* verb) {
  if (verb == nullptr) {
    return RunWrite(connection_, VerbStatements::kDeletePending, {Text(verbId), Text(datasetId)});
  }
  std::string whole;
  return RunWrite(connection_, VerbStatements::kDeleteVerb,
                  {Text(verbId), Text(datasetId), Blob(StoredBytes(*verb, whole))});
}

StoreOutcome ServerDatabase::IncrementReplayAttempts(const std::string& verbId,
                                                     const std::string& datasetId, VerbRows rows,
                                                     const PendingVerb* verb) {
  UtilsLib::ScopedLock lock(writeLock_);
  const StoreOutcome ended = EndTransactionLeftOpen();
  if (!ended) return ended;
  // The same selection as the listing that offered the rows, so no other row is hidden by it.
  if (rows == VerbRows::kFailed) {
    return RunWrite(connection_, VerbStatements::kCountFailed, {Text(verbId), Text(datasetId)});
  }
  if (verb == nullptr) {
    return RunWrite(connection_, VerbStatements::kCountPending, {Text(verbId), Text(datasetId)});
  }
  std::string whole;
  return RunWrite(connection_, VerbStatements::kCountVerb,
                  {Text(verbId), Text(datasetId), Blob(StoredBytes(*verb, whole))});
}

namespace {

// Runs a VerbsPending selection for one dataset and hands each row to `add`; a failure keeps what
// was added.
template <typename AddRow>
StoreOutcome ReadVerbRows(SQLiteDB& db, const std::string& format, const std::string& datasetId,
                          AddRow add) {
  try {
    SQLiteStatement statement = PrepareBound(db, format, {Text(datasetId)});
    int code = SQLITE_DONE;
    while ((code = statement.Step()) == SQLITE_ROW) add(statement);
    if (code == SQLITE_DONE) return StoreOutcome();
    return StoreOutcome::Failed(code, ConnectionError(db));
  } catch (const SQLiteException& error) {
    return FailedStatement(db, error);
  } catch (const std::exception& error) {
    return StoreOutcome::Failed(SQLiteException::kWrapperError, error.what());
  }
}

}  // namespace

StoreOutcome ServerDatabase::GetFailedPendingVerbs(FailedVerbMap& verbs,
                                                   const std::string& datasetId) {
  const StoreOutcome ended = EndTransactionLeftOpenForRead();
  if (!ended) return ended;
  return ReadVerbRows(
      connection_,
      "SELECT * FROM VerbsPending WHERE DatasetId='%s' AND ReplayAttempts=0 AND VerbError!=0;",
      datasetId, [&](const SQLiteStatement& row) {
        const auto error = static_cast<int32_t>(
            static_cast<uint32_t>(static_cast<uint64_t>(row.ColumnInt64(7)) & 0xFFFFFFFFu));
        verbs.emplace(VerbIdOf(row, 4), error);
      });
}

void ServerDatabase::GetPendingVerbs(PendingVerbMap& verbs, const std::string& datasetId) {
  if (!EndTransactionLeftOpenForRead()) return;
  ReadVerbRows(
      connection_,
      "SELECT * FROM VerbsPending WHERE DatasetId='%s' AND ReplayAttempts=0 AND VerbError=0;",
      datasetId, [&](const SQLiteStatement& row) {
        verbs.emplace(VerbIdOf(row, 4), UpToZero(row.ColumnBytes(1)));
      });
}

StoreOutcome ServerDatabase::GetPendingVerbRows(PendingVerbRows& rows,
                                                const std::string& datasetId) {
  rows.clear();
  const StoreOutcome ended = EndTransactionLeftOpenForRead();
  if (!ended) return ended;
  const auto list = [&](const char* format, bool numbered) {
    return ReadVerbRows(connection_, format, datasetId, [&](const SQLiteStatement& statement) {
      PendingVerbRow row;
      row.verbId = VerbIdOf(statement, 0);
      if (sqlite3_column_type(statement.Handle(), 1) != SQLITE_NULL) {
        row.id = statement.ColumnInt64(1);
      }
      if (numbered) row.rowid = statement.ColumnInt64(2);
      rows.push_back(std::move(row));
    });
  };
  // The same filter as GetPendingVerbs, so the same verbs are listed; each row with its id and its
  // row number, so that its text can be read without a search (GetPendingVerbText).
  StoreOutcome listed = list(
      "SELECT VerbId, id, rowid FROM VerbsPending WHERE DatasetId='%s' AND ReplayAttempts=0 AND "
      "VerbError=0;",
      true);
  if (!listed && listed.Code() == SQLITE_ERROR) {
    // A table made WITHOUT ROWID has no row numbers ("no such column: rowid"): listed without them,
    // its texts are read by VerbId and id. Another error of the statement is met again here and
    // reported.
    rows.clear();
    listed = list(
        "SELECT VerbId, id FROM VerbsPending WHERE DatasetId='%s' AND ReplayAttempts=0 AND "
        "VerbError=0;",
        false);
  }
  // VerbId byte order, then the order of arrival: the same order at every call, so that a verb left
  // unsettled by an earlier process is offered first again.
  std::sort(rows.begin(), rows.end(), [](const PendingVerbRow& a, const PendingVerbRow& b) {
    if (a.verbId != b.verbId) return a.verbId < b.verbId;
    if (a.id != b.id) return a.id < b.id;
    return a.rowid < b.rowid;
  });
  return listed;
}

StoreOutcome ServerDatabase::GetPendingVerbText(const PendingVerbRow& row,
                                                const std::string& datasetId, PendingVerb& verb,
                                                bool& found) {
  found = false;
  verb = PendingVerb();
  const auto failed = [&](StoreOutcome outcome) {
    found = false;
    verb = PendingVerb();
    return outcome;
  };
  const StoreOutcome ended = EndTransactionLeftOpenForRead();
  if (!ended) return ended;
  const Value id = row.id ? Integer(*row.id) : Value{Value::kNull, std::string(), 0, nullptr};
  try {
    if (row.rowid) {
      // The common case: the row the listing found is still there, at its number. Anything else
      // (renumbered by a VACUUM, deleted) is settled by the VerbId and id below.
      SQLiteStatement statement =
          PrepareBound(connection_, VerbStatements::kReadTextAtRow,
                       {Integer(*row.rowid), Text(row.verbId), Text(datasetId), id});
      const int code = statement.Step();
      if (code == SQLITE_ROW) {
        verb = VerbOf(statement, 0);
        found = true;
        return StoreOutcome();
      }
      if (code != SQLITE_DONE)
        return failed(StoreOutcome::Failed(code, ConnectionError(connection_)));
    }
    SQLiteStatement statement = PrepareBound(connection_, VerbStatements::kReadText,
                                             {Text(row.verbId), Text(datasetId), id});
    const int code = statement.Step();
    if (code == SQLITE_ROW) {
      verb = VerbOf(statement, 0);
      found = true;
      return StoreOutcome();
    }
    if (code == SQLITE_DONE) return StoreOutcome();
    return failed(StoreOutcome::Failed(code, ConnectionError(connection_)));
  } catch (const SQLiteException& error) {
    return failed(FailedStatement(connection_, error));
  } catch (const std::exception& error) {
    return failed(StoreOutcome::Failed(SQLiteException::kWrapperError, error.what()));
  }
}

}  // namespace DatabaseLib
