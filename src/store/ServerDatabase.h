#pragma once

#include <cstdint>
#include <map>
#include <memory>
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
// not, the SQLite code and text. Every outside value (paths, identifiers, sync states, verb texts) is bound to
// a placeholder, never pasted into SQL, so no value is too long for a statement.
//
// Threads: one SQLite connection in serialized mode; any thread may call. The re-entrant write
// lock is held around id allocation and the verb inserts and the move of a verb to VerbsProcessed,
// so ids of one store never collide, and for the whole of a verb batch; the other operations take
// no lock. Any write made on the connection while a batch is open joins the batch's transaction,
// so a batch is for the one thread that uses the store (the service's worker).
class ServerDatabase {
 public:
  using FailedVerbMap = std::map<std::string, int32_t>;       // VerbId -> VerbError, byte order
  using PendingVerbMap = std::map<std::string, std::string>;  // VerbId -> verb text, byte order
  using PendingVerbRows = std::map<std::string, int64_t>;     // VerbId -> its row, byte order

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
  // are deleted first.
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
  void SetCloudClientId(const std::string& clientId, const std::string& dataPath);
  // The sync state of a feed: `resourceKind` "/data", "/files" or "/$verb" (exact, case-sensitive);
  // any other kind gives "" and writes nothing. The state is stored as a BLOB of its bytes.
  std::string GetSyncState(const std::string& dataPath, const std::string& resourceKind);
  // The same, telling a failed read apart from a state that is not stored ("" and ok: no row or
  // NULL); `syncState` is "" on failure.
  StoreOutcome ReadSyncState(const std::string& dataPath, const std::string& resourceKind,
                             std::string& syncState);
  // Fails (code 1000) for an unknown resource kind. A path without a row changes nothing and
  // counts as done.
  StoreOutcome SetSyncState(const std::string& syncState, const std::string& dataPath,
                            const std::string& resourceKind);
  // Writes the local time now as "%d/%m/%Y %H:%M:%S" into LastCloudActivityTime.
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
  // Inserts a waiting verb (VerbError 0) / a verb that failed its check (VerbError 114) into
  // VerbsPending with the next id; ReplayAttempts 0. Fails when the insert did not take effect:
  // a failed statement, or a lock held beyond the busy retries.
  StoreOutcome AddPendingVerb(const std::string& verbText, const std::string& verbId,
                              const std::string& datasetId);
  StoreOutcome AddFailedVerb(const std::string& verbId, const std::string& datasetId);
  // Records the verb in VerbsProcessed and deletes every VerbsPending row of `verbId`, in one
  // transaction. The delete happens even when the insert fails, so an applied verb is never offered
  // again; no transaction is left open on the connection. When the transaction cannot commit, the
  // delete is made on its own, then the record. Ok when the verb has left VerbsPending (its record
  // may still be missing); a failure means the verb is still waiting and will be offered again.
  StoreOutcome MoveVerbToProcessed(const std::string& verbId, const std::string& datasetId);
  // Deletes every VerbsPending row of `verbId`, whatever its dataset.
  StoreOutcome DeletePendingVerb(const std::string& verbId);
  // Adds the dataset's failed / waiting verbs whose ReplayAttempts is 0. An entry already in the
  // map stays (the first row read wins); a failure keeps the entries already added.
  void GetFailedPendingVerbs(FailedVerbMap& verbs, const std::string& datasetId);
  void GetPendingVerbs(PendingVerbMap& verbs, const std::string& datasetId);
  // The same selection as GetPendingVerbs without the texts: each VerbId with the row whose text
  // GetPendingVerbs would give, so a caller can read one verb at a time (GetPendingVerbText).
  // Fails when the selection could not be read to its end (the entries read before stay).
  StoreOutcome GetPendingVerbRows(PendingVerbRows& verbs, const std::string& datasetId);
  // The text of the verb in `row` (read as GetPendingVerbs reads it), when that row still waits
  // (ReplayAttempts 0, VerbError 0): `found` tells whether it does. Fails when the read fails.
  StoreOutcome GetPendingVerbText(int64_t row, std::string& text, bool& found);
  // ReplayAttempts+1 on every VerbsPending row of `verbId`.
  void IncrementReplayAttempts(const std::string& verbId);

  // --- Verb batches ---
  // A batch makes several verb writes and the sync state one transaction (BEGIN IMMEDIATE), so a
  // payload is stored whole or not at all. BeginVerbBatch enters the write lock, which stays held
  // until EndVerbBatch; between the two, the store's writes join the transaction. Use VerbBatch
  // rather than these directly. A failed begin leaves the write lock already left.
  StoreOutcome BeginVerbBatch();
  // With `commit`: COMMIT, and when that fails ROLLBACK; without: ROLLBACK. Leaves the write lock.
  // Ok when committed (always a failure without `commit`).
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
  // COMMIT or ROLLBACK of the open transaction; rolls back when a commit fails.
  StoreOutcome FinishTransaction(bool commit);

  SQLiteDB connection_;
  std::string dbPath_;
  UtilsLib::CriticalSection writeLock_;
};

}  // namespace DatabaseLib
