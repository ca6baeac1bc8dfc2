#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/CriticalSection.h"
#include "store/DatasetRow.h"
#include "store/ProxySettings.h"
#include "store/SQLiteDB.h"
#include "store/StoreOutcome.h"

namespace DatabaseLib {

// The service's local store: the SQLite file "Ox70Svc.sqlite3" in the program's folder
// (Platform::ExecutableDir(), i.e. $OX70SVC_HOME when set; Platform::FallbackDatabasePath() when
// the folder is unknown). The service creates no table: the file's Datasets, VerbsPending,
// VerbsProcessed and SETTINGS tables come from outside.
//
// Failures: no operation throws or logs. Each returns its failure value (listed per operation)
// when the database did not open, a table is missing, or a statement fails; a NULL value reads as
// "", 0 or no bytes. The writes whose loss would lose a verb (the verb inserts, the move of a verb,
// the sync state, a verb batch) return a StoreOutcome that says whether they took effect and, if
// not, the SQLite code and text. Every outside value (paths, identifiers, sync states, verb texts)
// is bound to a placeholder, never pasted into SQL, so no value is too long for a statement.
//
// Threads: one SQLite connection in serialized mode; any thread may call. The re-entrant write
// lock is held around id allocation and the verb inserts and the move of a verb to VerbsProcessed,
// so ids of one store never collide, around every single write, and for the whole of a verb batch;
// reads take it only to end a transaction left open on the connection by a ROLLBACK that failed
// (see EndTransactionLeftOpen) before they read the verb tables or a sync state: no read shows what
// that transaction holds, and such a read fails while it stays open. Any write made on the
// connection while a batch is open joins the batch's transaction, so a batch is for the one thread
// that uses the store (the service's worker).
class ServerDatabase {
 public:
  using FailedVerbMap = std::map<std::string, int32_t>;       // VerbId -> VerbError, byte order
  using PendingVerbMap = std::map<std::string, std::string>;  // VerbId -> verb text, byte order
  // One waiting row as the listing (GetPendingVerbRows) found it: its VerbId, its row number (none
  // for a table made WITHOUT ROWID) and its id column (none when NULL).
  struct PendingVerbRow {
    std::string verbId;
    std::optional<int64_t> rowid;
    std::optional<int64_t> id;
  };
  using PendingVerbRows = std::vector<PendingVerbRow>;
  // The verb a waiting row holds, as read for its offer (GetPendingVerbText).
  struct PendingVerb {
    // The text offered: the stored Verb up to its first zero byte (all of it when there is none;
    // "" for NULL).
    std::string text;
    // The stored bytes from that zero byte on; "" for nearly every verb.
    std::string beyondZero;
  };

  // How the connection waits for other connections' locks.
  struct Timing {
    // Installed at open: how long SQLite waits for a lock before one attempt gives up.
    int busyTimeoutMs = 60000;
    // Paces the retries after SQLITE_BUSY or SQLITE_LOCKED (nullptr: the system clock).
    std::shared_ptr<UtilsLib::Clock> clock;
  };

  // Opens the store (an empty file is created when none exists; a failed open leaves the store
  // unopened, and every operation then gives its failure value).
  ServerDatabase();
  // The same; with `purgeMissingDatasets` the Datasets rows whose data path no longer exists
  // are deleted first (PurgedDatasetPaths names them; the store itself logs nothing).
  explicit ServerDatabase(bool purgeMissingDatasets);
  // The same with other lock waits than the service's (tests, tools).
  ServerDatabase(bool purgeMissingDatasets, const Timing& timing);
  // A new store without the purge.
  static std::shared_ptr<ServerDatabase> Create();
  ~ServerDatabase();
  ServerDatabase(const ServerDatabase&) = delete;
  ServerDatabase& operator=(const ServerDatabase&) = delete;

  // The full path of the database file.
  const std::string& DatabasePath() const { return dbPath_; }
  // The data paths whose Datasets rows the purge at construction deleted, each once, in the order
  // of the store; empty without the purge.
  const std::vector<std::string>& PurgedDatasetPaths() const { return purgedPaths_; }
  // The full path of the database file that a store opened now would use.
  static std::string GetDatabasePath();

  // --- Datasets ---
  // Appends one row per Datasets row with CloudEnabled=1, in query order. Rows with fewer than
  // eight columns are skipped; a failure stops the listing and keeps what was appended.
  void GetCloudEnabledDatasets(std::vector<DatasetRow>& rows);
  // PriorityLevel read like atoi: -1 when there is no row for the path, 0 when the query fails.
  int32_t GetPriorityLevel(const std::string& dataPath);
  // CloudGUID / CloudClientId of the path; "" for no row, NULL or failure.
  std::string GetCloudGuid(const std::string& dataPath);
  std::string GetCloudClientId(const std::string& dataPath);
  // Writes nothing when a transaction left open on the connection (a ROLLBACK that failed) cannot
  // be ended first: the write would only join it.
  void SetCloudClientId(const std::string& clientId, const std::string& dataPath);
  // The sync state of a feed: `resourceKind` "/data", "/files" or "/$verb" (exact, case-sensitive);
  // any other kind gives "" and writes nothing. The state is stored as a BLOB of its bytes.
  std::string GetSyncState(const std::string& dataPath, const std::string& resourceKind);
  // The same, telling a failed read apart from a state that is not stored ("" and ok: no row or
  // NULL); `syncState` is "" on failure.
  StoreOutcome ReadSyncState(const std::string& dataPath, const std::string& resourceKind,
                             std::string& syncState);
  // Fails (code 1000) for an unknown resource kind, or when a transaction left open on the
  // connection cannot be ended first (outside a verb batch). A path without a row changes nothing
  // and counts as done.
  StoreOutcome SetSyncState(const std::string& syncState, const std::string& dataPath,
                            const std::string& resourceKind);
  // Writes the local time now as "%d/%m/%Y %H:%M:%S" into LastCloudActivityTime (nothing when a
  // transaction left open on the connection cannot be ended first).
  void SetLastCloudActivityTime(const std::string& dataPath);
  // Replaces `password` with every byte of EncryptionPassword (still encrypted with the service
  // cipher); leaves it untouched when there is no row or the query fails.
  void GetEncryptionPassword(const std::string& dataPath, std::vector<uint8_t>& password);

  // --- SETTINGS ---
  // Clears `settings`, then fills it from the first SETTINGS row, decrypting ProxyPassword with
  // the service pass phrase and initialisation vector (UtilsLib::ServiceSettings). True when a row
  // was read; false for no row, a missing table or a failure (fields read before it stay).
  bool GetProxySettings(ProxySettings& settings);

  // --- Verb tables ---
  // The VerbError of a verb that failed its check or could not be read.
  static constexpr int32_t kFailedVerbError = 114;
  // Inserts a waiting verb (VerbError 0) / a verb that failed its check (kFailedVerbError) into
  // VerbsPending with the next id; ReplayAttempts 0. Fails when the insert did not take effect:
  // a failed statement, or a lock held beyond the busy retries; inside a verb batch, also when the
  // database rolled the batch back; outside one, when a transaction left open on the connection (a
  // ROLLBACK that failed) cannot be ended first (the insert would only join it and be lost with
  // it).
  StoreOutcome AddPendingVerb(const std::string& verbText, const std::string& verbId,
                              const std::string& datasetId);
  StoreOutcome AddFailedVerb(const std::string& verbId, const std::string& datasetId);
  // Whether the store would take a plain waiting verb (`pending`: a short JSON text) or a plain
  // failed verb of `datasetId` under an ordinary VerbId: the insert is tried and undone to a
  // savepoint, inside the open batch or, outside one, inside a trial (VerbBatch::Trial). Tells a
  // refusal of one verb's values from a store refusing every verb (a column it does not fill made
  // NOT NULL, a trigger). Ok when taken; else the insert's failure, or one to open or undo it
  // (never RefusesTheValues when not undone). Inside a batch, a failure means the batch must not be
  // committed (it may hold the insert); outside one, no read of the store sees the insert, whatever
  // fails.
  StoreOutcome TakesPlainVerb(bool pending, const std::string& datasetId);
  // Records the verb in VerbsProcessed and deletes its VerbsPending rows in the dataset
  // `datasetId`, in one transaction that takes the database's write lock when it begins (so it
  // waits for another program's write like any single write). With `verb` (as GetPendingVerbText
  // read it from the row offered) the rows deleted are the waiting rows (VerbError 0) of `verbId`
  // whose stored Verb is byte for byte that verb's: the row offered and copies of it stored again,
  // never a row of the same VerbId with other content. Without it, every row of `verbId`. The
  // delete happens even when the insert fails, so an applied verb is never offered again; a delete
  // that fails is never committed with its insert. A transaction left open on the
  // connection (a ROLLBACK that failed) is ended first, so no write only joins it. When the
  // transaction cannot commit, the delete is made on its own, then the record. Ok when the verb has
  // left VerbsPending (its record may still be missing); a failure means the verb is still waiting.
  // Inside an open verb batch the two writes join the batch instead, and the batch's end decides:
  // then a failure means the batch must not be committed (a trial of the move, VerbBatch::Trial).
  // The VerbsProcessed id is MAX(id)+1, read once and then carried on in memory under the write
  // lock; a rollback of this store's own transaction (a trial) carries it on as it was before that
  // transaction. It is read again when another connection has committed since, when an insert fails
  // for a constraint, or after a transaction that the database ended or that failed to commit or
  // roll back.
  StoreOutcome MoveVerbToProcessed(const std::string& verbId, const std::string& datasetId,
                                   const PendingVerb* verb = nullptr);
  // Deletes every VerbsPending row of `verbId` in the dataset `datasetId` (a row of another dataset
  // is that dataset's verb, still to be applied there). Never refused for the length of `verbId`
  // (nor is IncrementReplayAttempts), so any stored verb can be moved and counted. Like
  // IncrementReplayAttempts outside a batch, it first ends a transaction left open on the
  // connection, and fails when that cannot be done. The statements of one verb (VerbStatements)
  // are answered through an index on VerbId whatever other indexes the table has.
  StoreOutcome DeletePendingVerb(const std::string& verbId, const std::string& datasetId);
  // Adds the dataset's failed / waiting verbs whose ReplayAttempts is 0. An entry already in the
  // map stays (the first row read wins); a failure keeps the entries already added (and
  // GetFailedPendingVerbs returns it: the selection was not read to its end). VerbIds are read
  // whole, a zero byte included, here and in GetPendingVerbRows.
  StoreOutcome GetFailedPendingVerbs(FailedVerbMap& verbs, const std::string& datasetId);
  void GetPendingVerbs(PendingVerbMap& verbs, const std::string& datasetId);
  // The rows of the same selection as GetPendingVerbs, without their texts, one entry per row, so
  // a caller can read one verb at a time (GetPendingVerbText): in VerbId byte order, and the rows
  // of one VerbId in the order they arrived (by id, then row number). The same rows are listed in
  // the same order at every call. Replaces `rows`; fails when the selection could not be read to
  // its end (the rows read before stay).
  StoreOutcome GetPendingVerbRows(PendingVerbRows& rows, const std::string& datasetId);
  // The verb (read as GetPendingVerbs reads it, plus the bytes beyond a zero byte) of the listed
  // row `row` of the dataset, while that row still holds a waiting verb (VerbError 0) of its VerbId
  // that is still uncounted (ReplayAttempts 0, as listed: a count of a copy offered before it
  // records it as failed too): read at its row number in constant time, else (another program's
  // VACUUM renumbered the rows, a table without row numbers) by its VerbId and id; never another
  // row. `found` tells whether the row still waits. Fails when the read fails.
  StoreOutcome GetPendingVerbText(const PendingVerbRow& row, const std::string& datasetId,
                                  PendingVerb& verb, bool& found);
  // Which rows of a VerbId a counted attempt stands for: its failed rows (VerbError other than 0,
  // as GetFailedPendingVerbs lists them) or its waiting rows (VerbError 0, as GetPendingVerbs).
  enum class VerbRows { kFailed, kPending };
  // ReplayAttempts+1 on the VerbsPending rows of `verbId` in the dataset `datasetId` that `rows`
  // names; for waiting rows with `verb`, only those whose stored Verb is byte for byte that verb's
  // (as MoveVerbToProcessed). A failure report leaves a waiting row of the same VerbId to be
  // offered, in a later replay too, and no row of another dataset is hidden. Fails when the update
  // did not take effect (inside an open verb batch: the batch must then not be committed), or when
  // a transaction left open on the connection (a ROLLBACK that failed) cannot be ended first.
  StoreOutcome IncrementReplayAttempts(const std::string& verbId, const std::string& datasetId,
                                       VerbRows rows, const PendingVerb* verb = nullptr);

  // --- Verb batches ---
  // A batch makes several verb writes and the sync state one transaction (BEGIN IMMEDIATE), so a
  // payload is stored whole or not at all. BeginVerbBatch enters the write lock, which stays held
  // until EndVerbBatch; between the two, the store's writes join the transaction. Use VerbBatch
  // rather than these directly. Batches do not nest: a begin inside an open batch
  // fails. A transaction left open on the connection by a failed ROLLBACK is ended first. A failed
  // begin leaves the write lock already left.
  StoreOutcome BeginVerbBatch();
  // With `commit`: COMMIT, and when that fails ROLLBACK; without: ROLLBACK. Leaves the write lock.
  // Ok when committed, or rolled back as asked; a failure when the commit failed, or when the
  // transaction stays open on the connection (a ROLLBACK that failed: the next transaction or
  // single write ends it first).
  StoreOutcome EndVerbBatch(bool commit);

  // The id for a new row of `table` (VerbsPending or VerbsProcessed): MAX(id)+1, 1 for an empty
  // table, 0 when the query fails or `table` is not a plain SQL name. Takes the write lock.
  int64_t NextId(const std::string& table);

  // `text` with every ' doubled.
  static std::string EscapeQuotes(const std::string& text);
  // Replaces every `from` in `text` with `to`, searching on behind each inserted text.
  static void ReplaceAll(std::string& text, const std::string& from, const std::string& to);

 private:
  void PurgeMissingDatasets();
  // COMMIT or ROLLBACK of the open transaction; rolls back when a commit fails. A rollback fails
  // only when the transaction stays open.
  StoreOutcome FinishTransaction(bool commit);
  // Runs `begin` ("BEGIN ...;") after ending a transaction left open on the connection; fails when
  // that transaction cannot be ended. Every transaction of the store begins here. Under the write
  // lock.
  StoreOutcome BeginTransaction(const char* begin);
  // Outside a verb batch, rolls back a transaction left open on the connection (a ROLLBACK that
  // failed), so that a write made next stands on its own; fails when it stays open. Under the write
  // lock.
  StoreOutcome EndTransactionLeftOpen();
  // The same before a read of the verb tables or a sync state, which must not see what that
  // transaction holds (it was reported as not done and goes with it). Takes the write lock.
  StoreOutcome EndTransactionLeftOpenForRead();
  // The insert of AddPendingVerb (with `verbText`) or of AddFailedVerb (without), on whatever
  // transaction is open. Under the write lock.
  StoreOutcome InsertVerb(const std::string* verbText, const std::string& verbId,
                          const std::string& datasetId);
  // The insert of TakesPlainVerb (its outcome in `taken`; `made` once it was run), undone to a
  // savepoint of the open transaction, or of one of its own when none is open (a batch the database
  // rolled back). Fails when the savepoint cannot be made, undone or released, or its own
  // transaction not ended. Under the write lock.
  StoreOutcome ProbeToSavepoint(bool pending, const std::string& datasetId, bool& made,
                                StoreOutcome& taken);
  // The delete of MoveVerbToProcessed (of DeletePendingVerb without `verb`), on whatever
  // transaction is open.
  StoreOutcome DeleteVerbRows(const std::string& verbId, const std::string& datasetId,
                              const PendingVerb* verb);
  // The record and the delete of MoveVerbToProcessed inside an open transaction; fails when the
  // delete failed or the database ended the transaction.
  StoreOutcome StageVerbMove(const std::string& verbId, const std::string& datasetId,
                             const PendingVerb* verb);
  // The VerbsProcessed record of a move, with the next id (see MoveVerbToProcessed). Under the
  // write lock.
  StoreOutcome RecordProcessed(const std::string& verbId, const std::string& datasetId);
  // `written`, unless a verb batch is open and the database has ended its transaction: then a
  // failure (never one that RefusesTheValues), since the batch's earlier writes are gone. Under the
  // write lock.
  StoreOutcome KeptInBatch(const StoreOutcome& written);

  SQLiteDB connection_;
  std::string dbPath_;
  std::vector<std::string> purgedPaths_;
  UtilsLib::CriticalSection writeLock_;
  // A verb batch is open (under the write lock).
  bool batchOpen_ = false;
  // The id of the next VerbsProcessed record, once read (under the write lock), and the
  // connection's data version when it was taken: it holds only while no other connection has
  // committed since.
  struct CarriedId {
    std::optional<int64_t> next;
    std::optional<int64_t> version;
  };
  CarriedId processedId_;
  // The id that the open transaction's first VerbsProcessed record took, with the data version
  // then: a ROLLBACK of this store undoes the transaction's records, and the id is carried on from
  // there, so that no rollback (a trial's) costs a read of the largest id. None until that record;
  // dropped when the transaction ends.
  std::optional<CarriedId> firstRecordInTransaction_;
};

}  // namespace DatabaseLib
