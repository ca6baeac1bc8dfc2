#include "store/ServerDatabase.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>

#include "foundation/AesCipher.h"
#include "foundation/Constants.h"
#include "foundation/ScopedLock.h"
#include "foundation/ServiceSettings.h"
#include "platform/LocalTime.h"
#include "platform/Locations.h"
#include "platform/PathStatus.h"
#include "store/SQLiteException.h"
#include "store/VerbBatch.h"
#include "store/VerbStatements.h"

namespace DatabaseLib {

namespace {

constexpr const char* kDatabaseFileName = "Ox70Svc.sqlite3";
constexpr int64_t kVerbErrorFailedCheck = 114;

// One value of a statement template (see PrepareBound).
struct Value {
  enum Kind { kText, kBlob, kInteger, kNull } kind;
  std::string text;
  int64_t number = 0;
  // A blob is not copied (it may be a large verb): it refers to the caller's bytes, which outlive
  // the statement, since the values are made in the call that runs it.
  const std::string* bytes = nullptr;
};
Value Text(const std::string& text) { return Value{Value::kText, text, 0, nullptr}; }
Value Blob(const std::string& bytes) { return Value{Value::kBlob, std::string(), 0, &bytes}; }
Value Integer(int64_t number) { return Value{Value::kInteger, std::string(), number, nullptr}; }

// Prepares a statement written in the store's template form (compiled once, then taken from the
// connection's cache) and binds `values` in order:
// '%s' stands for a quoted text value, %lld for an integer, ? for a blob. Each becomes a ?
// placeholder, so no value ever changes what the SQL does, and no value makes a statement too
// long. Throws SQLiteException when preparing or binding fails.
SQLiteStatement PrepareBound(SQLiteDB& db, const std::string& format,
                             const std::vector<Value>& values) {
  std::string sql;
  size_t next = 0;
  for (size_t i = 0; i < format.size();) {
    if (format.compare(i, 4, "'%s'") == 0 || format.compare(i, 4, "%lld") == 0 ||
        format[i] == '?') {
      ++next;
      i += format[i] == '?' ? 1 : 4;
      sql += '?';
    } else {
      sql += format[i++];
    }
  }
  if (next != values.size()) {
    throw SQLiteException(SQLiteException::kWrapperError, "statement template and values differ");
  }
  SQLiteStatement statement = db.PrepareCached(sql);
  for (size_t i = 0; i < values.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    switch (values[i].kind) {
      case Value::kText:
        statement.BindText(index, values[i].text);
        break;
      case Value::kBlob:
        statement.BindBlobUncopied(index, *values[i].bytes);
        break;
      case Value::kInteger:
        statement.BindInt64(index, values[i].number);
        break;
      case Value::kNull:
        break;  // a cleared value is NULL
    }
  }
  return statement;
}

// The connection's text for its last failure, "" when there is none.
std::string ConnectionError(const SQLiteDB& db) {
  const char* text = db.Handle() != nullptr ? sqlite3_errmsg(db.Handle()) : nullptr;
  return text != nullptr ? text : "";
}

// The outcome of a statement that threw `error`. A failed prepare carries no text of its own, so
// the connection's text (for instance "no such table: VerbsPending") is taken instead.
StoreOutcome FailedStatement(const SQLiteDB& db, const SQLiteException& error) {
  std::string text;
  if (error.Code() != SQLiteException::kWrapperError) text = ConnectionError(db);
  if (text.empty()) {
    const std::string& message = error.Message();
    const size_t colon = message.find(": ");
    text = colon != std::string::npos ? message.substr(colon + 2) : message;
  }
  return StoreOutcome::Failed(error.Code(), text);
}

// The outcome of SQLiteDB::ExecuteStatement's `code` on `db`.
StoreOutcome ExecOutcome(const SQLiteDB& db, int code) {
  if (code == 0) return StoreOutcome();
  if (db.Handle() == nullptr) return StoreOutcome::Failed(code, "Database not open");
  return StoreOutcome::Failed(code, ConnectionError(db));
}

// Runs a statement that returns no rows and says whether it took effect. Never throws.
StoreOutcome RunWrite(SQLiteDB& db, const std::string& format, const std::vector<Value>& values) {
  try {
    SQLiteStatement statement = PrepareBound(db, format, values);
    const int code = statement.Step();
    if (code == SQLITE_DONE || code == SQLITE_ROW) return StoreOutcome();
    return StoreOutcome::Failed(code, ConnectionError(db));
  } catch (const SQLiteException& error) {
    return FailedStatement(db, error);
  } catch (const std::exception& error) {
    return StoreOutcome::Failed(SQLiteException::kWrapperError, error.what());
  }
}

// Runs `body`; an exception (the wrapper's or any other) gives `failure` instead.
template <typename Result, typename Body>
Result Guarded(Result failure, Body&& body) {
  try {
    return body();
  } catch (const SQLiteException&) {
  } catch (const std::exception&) {
  }
  return failure;
}

template <typename Body>
void Guarded(Body&& body) {
  try {
    body();
  } catch (const SQLiteException&) {
  } catch (const std::exception&) {
  }
}

// The text as strtol reads it with base 0, saturated to 32 bits; nullptr reads as 0.
int32_t ParseLong32(const char* text) {
  if (text == nullptr) return 0;
  const long long value = std::strtoll(text, nullptr, 0);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// Decimal text read like atoi (blanks, sign, digits), saturated instead of overflowing.
int32_t ParseDecimal32(const std::string& text) {
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// Copies `text` into a fixed record field, cut to capacity-1 bytes; the rest stays zero.
void CopyField(char (&field)[ProxySettings::kTextCapacity], const char* text, size_t length) {
  const size_t count = std::min(length, ProxySettings::kTextCapacity - 1);
  if (count > 0) std::memcpy(field, text, count);
}

void CopyField(char (&field)[ProxySettings::kTextCapacity], const std::string& text) {
  CopyField(field, text.data(), text.size());
}

// Overwrites a buffer that held a secret so the plain text does not linger in freed memory.
void Wipe(std::vector<uint8_t>& bytes) {
  volatile uint8_t* data = bytes.data();
  for (size_t i = 0; i < bytes.size(); ++i) data[i] = 0;
}

// Bytes up to the first zero byte (all of them when there is none).
std::string UpToZero(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return std::string();
  const auto* begin = reinterpret_cast<const char*>(bytes.data());
  return std::string(begin, strnlen(begin, bytes.size()));
}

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

// The column of a sync feed, or nullptr for any other resource kind.
const char* SyncStateColumn(const std::string& resourceKind) {
  if (resourceKind == UtilsLib::ResourceKindData) return "DataSyncState";
  if (resourceKind == UtilsLib::ResourceKindFiles) return "FilesSyncState";
  if (resourceKind == UtilsLib::ResourceKindVerb) return "VerbsSyncState";
  return nullptr;
}

// The local time as "%d/%m/%Y %H:%M:%S".
std::string LocalTimeText() {
  int milliseconds = 0;
  const std::tm local = Platform::LocalTimeNow(&milliseconds);
  char buffer[80] = {};
  std::strftime(buffer, sizeof buffer, "%d/%m/%Y %H:%M:%S", &local);
  return buffer;
}

// True when `path` definitely no longer exists. Other failures to look (no access, an I/O error
// on an unreachable share) keep the dataset rather than deleting it on a guess.
bool PathIsGone(const std::string& path) {
  const int error = Platform::PathStatus::Of(path).error;
  return error == ENOENT || error == ENOTDIR;
}

bool IsPlainSqlName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

ServerDatabase::ServerDatabase() : ServerDatabase(false) {}

ServerDatabase::ServerDatabase(bool purgeMissingDatasets)
    : ServerDatabase(purgeMissingDatasets, Timing()) {}

ServerDatabase::ServerDatabase(bool purgeMissingDatasets, const Timing& timing)
    : connection_(timing.busyTimeoutMs, timing.clock), dbPath_(GetDatabasePath()) {
  connection_.EnsureOpen(dbPath_);
  if (purgeMissingDatasets) PurgeMissingDatasets();
}

std::shared_ptr<ServerDatabase> ServerDatabase::Create() {
  return std::make_shared<ServerDatabase>();
}

ServerDatabase::~ServerDatabase() = default;

std::string ServerDatabase::GetDatabasePath() {
  std::string folder = Platform::ExecutableDir();
  if (folder.empty()) return Platform::FallbackDatabasePath();
  if (folder.back() != '/') folder += '/';
  return folder + kDatabaseFileName;
}

void ServerDatabase::PurgeMissingDatasets() {
  Guarded([&] {
    // Read every path first and finish the query before deleting: changing a table while a
    // statement still reads it on the same connection gives undefined results.
    std::vector<std::string> paths;
    {
      SQLiteQuery query;
      if (connection_.QueryWithRetry("SELECT Path FROM DATASETS", query) != 0) return;
      try {
        while (!query.AtEnd()) {
          const char* path = query.FieldText(0);
          paths.emplace_back(path != nullptr ? path : "");
          query.NextRow();
        }
      } catch (const SQLiteException&) {
        return;
      }
    }
    for (const std::string& path : paths) {
      if (PathIsGone(path) &&
          std::find(purgedPaths_.begin(), purgedPaths_.end(), path) == purgedPaths_.end() &&
          RunWrite(connection_, "DELETE FROM DATASETS WHERE Path='%s';", {Text(path)}).Ok()) {
        purgedPaths_.push_back(path);
      }
    }
  });
}

int64_t ServerDatabase::NextId(const std::string& table) {
  UtilsLib::ScopedLock lock(writeLock_);
  if (!IsPlainSqlName(table)) return 0;
  return Guarded<int64_t>(0, [&]() -> int64_t {
    SQLiteStatement query = PrepareBound(connection_, "SELECT MAX(id) FROM " + table + ";", {});
    if (query.Step() != SQLITE_ROW) return 0;
    if (sqlite3_column_type(query.Handle(), 0) == SQLITE_NULL) return 1;
    const long long largest = std::strtoll(query.ColumnText(0).c_str(), nullptr, 10);
    if (largest == LLONG_MAX) return 0;  // no next id can follow
    return static_cast<int64_t>(largest) + 1;
  });
}

std::string ServerDatabase::EscapeQuotes(const std::string& text) {
  std::string quoted = text;
  ReplaceAll(quoted, "'", "''");
  return quoted;
}

void ServerDatabase::ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  size_t position = 0;
  while ((position = text.find(from, position)) != std::string::npos) {
    text.replace(position, from.size(), to);
    position += to.size();
  }
}

// --- Datasets ---

void ServerDatabase::GetCloudEnabledDatasets(std::vector<DatasetRow>& rows) {
  Guarded([&] {
    SQLiteQuery query;
    if (connection_.QueryWithRetry("SELECT * FROM Datasets WHERE CloudEnabled=1;", query) != 0)
      return;
    while (!query.AtEnd()) {
      try {
        DatasetRow row;
        const char* path = query.FieldText(1);
        const char* text5 = query.FieldText(5);
        const char* text6 = query.FieldText(6);
        row.Path = path != nullptr ? path : "";
        row.column5 = text5 != nullptr ? text5 : "";
        row.column6 = text6 != nullptr ? text6 : "";
        row.column7 = ParseLong32(query.FieldText(7));
        rows.push_back(std::move(row));
      } catch (const SQLiteException&) {
        // A row that cannot be read is skipped; the listing goes on.
      }
      query.NextRow();  // a failure ends the listing, keeping the rows appended so far
    }
  });
}

int32_t ServerDatabase::GetPriorityLevel(const std::string& dataPath) {
  return Guarded<int32_t>(0, [&]() -> int32_t {
    SQLiteStatement statement = PrepareBound(
        connection_, "SELECT PriorityLevel FROM Datasets WHERE Path='%s';", {Text(dataPath)});
    const int code = statement.Step();
    if (code == SQLITE_DONE) return -1;
    if (code != SQLITE_ROW) return 0;
    return Guarded<int32_t>(-1, [&] { return ParseDecimal32(statement.ColumnText(0)); });
  });
}

namespace {

// The text of the one column of the row that `format` selects for the path; "" for no row, NULL
// or failure.
std::string LookUpText(SQLiteDB& db, const std::string& format, const std::string& dataPath) {
  return Guarded<std::string>(std::string(), [&] {
    SQLiteStatement statement = PrepareBound(db, format, {Text(dataPath)});
    if (statement.Step() != SQLITE_ROW) return std::string();
    return statement.ColumnText(0);
  });
}

}  // namespace

std::string ServerDatabase::GetCloudGuid(const std::string& dataPath) {
  return LookUpText(connection_, "SELECT CloudGUID FROM Datasets WHERE Path='%s';", dataPath);
}

std::string ServerDatabase::GetCloudClientId(const std::string& dataPath) {
  return LookUpText(connection_, "SELECT CloudClientId FROM Datasets WHERE Path='%s';", dataPath);
}

void ServerDatabase::SetCloudClientId(const std::string& clientId, const std::string& dataPath) {
  UtilsLib::ScopedLock lock(writeLock_);
  if (!EndTransactionLeftOpen()) return;
  RunWrite(connection_, "UPDATE Datasets SET CloudClientId='%s' WHERE Path='%s';",
           {Text(clientId), Text(dataPath)});
}

std::string ServerDatabase::GetSyncState(const std::string& dataPath,
                                         const std::string& resourceKind) {
  std::string syncState;
  if (!ReadSyncState(dataPath, resourceKind, syncState)) return std::string();
  return syncState;
}

StoreOutcome ServerDatabase::ReadSyncState(const std::string& dataPath,
                                           const std::string& resourceKind,
                                           std::string& syncState) {
  syncState.clear();
  const char* column = SyncStateColumn(resourceKind);
  if (column == nullptr) {
    return StoreOutcome::Failed(SQLiteException::kWrapperError,
                                "no sync state column for " + resourceKind);
  }
  try {
    SQLiteStatement statement = PrepareBound(
        connection_, std::string("SELECT ") + column + " FROM Datasets WHERE Path='%s';",
        {Text(dataPath)});
    const int code = statement.Step();
    if (code == SQLITE_DONE) return StoreOutcome();
    if (code != SQLITE_ROW) return StoreOutcome::Failed(code, ConnectionError(connection_));
    syncState = statement.ColumnText(0);
    return StoreOutcome();
  } catch (const SQLiteException& error) {
    return FailedStatement(connection_, error);
  } catch (const std::exception& error) {
    return StoreOutcome::Failed(SQLiteException::kWrapperError, error.what());
  }
}

StoreOutcome ServerDatabase::SetSyncState(const std::string& syncState, const std::string& dataPath,
                                          const std::string& resourceKind) {
  const char* column = SyncStateColumn(resourceKind);
  if (column == nullptr) {
    return StoreOutcome::Failed(SQLiteException::kWrapperError,
                                "no sync state column for " + resourceKind);
  }
  UtilsLib::ScopedLock lock(writeLock_);
  const StoreOutcome ended = EndTransactionLeftOpen();
  if (!ended) return ended;
  return RunWrite(connection_, std::string("UPDATE Datasets SET ") + column + "=? WHERE Path='%s';",
                  {Blob(syncState), Text(dataPath)});
}

void ServerDatabase::SetLastCloudActivityTime(const std::string& dataPath) {
  UtilsLib::ScopedLock lock(writeLock_);
  if (!EndTransactionLeftOpen()) return;
  RunWrite(connection_, "UPDATE Datasets SET LastCloudActivityTime='%s' WHERE Path='%s';",
           {Text(LocalTimeText()), Text(dataPath)});
}

void ServerDatabase::GetEncryptionPassword(const std::string& dataPath,
                                           std::vector<uint8_t>& password) {
  Guarded([&] {
    SQLiteStatement statement = PrepareBound(
        connection_, "SELECT EncryptionPassword FROM Datasets WHERE Path='%s';", {Text(dataPath)});
    if (statement.Step() == SQLITE_ROW) password = statement.ColumnBytes(0);
  });
}

// --- SETTINGS ---

bool ServerDatabase::GetProxySettings(ProxySettings& settings) {
  std::memset(&settings, 0, sizeof settings);
  return Guarded(false, [&] {
    SQLiteStatement statement = PrepareBound(
        connection_,
        "SELECT UseProxy, ProxyAddress, ProxyUser, ProxyPassword, ProxyDomain FROM SETTINGS;", {});
    if (statement.Step() != SQLITE_ROW) return false;
    settings.useProxy = ParseLong32(statement.ColumnText(0).c_str()) != 0;
    CopyField(settings.address, statement.ColumnText(1));
    const std::string user = statement.ColumnText(2);
    CopyField(settings.user, user);
    // The encrypted password is read as all of its bytes: cipher text may hold zero bytes.
    std::vector<uint8_t> password = statement.ColumnBytes(3);
    if (!password.empty()) {
      bool decrypted = false;
      try {
        const UtilsLib::ServiceSettings& service = UtilsLib::ServiceSettings::Get();
        SecurityLib::AesCipher cipher(service.servicePassPhrase, service.serviceInitVector);
        decrypted = cipher.Decrypt(password);
      } catch (const std::exception&) {
        decrypted = false;  // no settings: the password stays empty
      }
      if (decrypted) CopyField(settings.password, UpToZero(password));
      Wipe(password);
    }
    CopyField(settings.domain, statement.ColumnText(4));
    settings.hasCredentials = !user.empty();
    return true;
  });
}

// --- Verb tables ---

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
  return KeptInBatch(
      RunWrite(connection_,
               "INSERT INTO VerbsPending(id, VerbError, VerbId, DatasetId, ReplayAttempts) "
               "VALUES(%lld, %lld,'%s','%s',0);",
               {Integer(id), Integer(kVerbErrorFailedCheck), Text(verbId), Text(datasetId)}));
}

StoreOutcome ServerDatabase::TakesPlainVerb(bool pending, const std::string& datasetId) {
  const std::string plainId = "00000000000000000000000000000000";
  const std::string plainText = "{}";
  UtilsLib::ScopedLock lock(writeLock_);
  bool made = false;
  StoreOutcome taken;
  // The insert's own outcome is the answer; the one it returns leaves the trial to its undoing.
  const auto insert = [&] {
    made = true;
    taken = InsertVerb(pending ? &plainText : nullptr, plainId, datasetId);
    return StoreOutcome();
  };
  StoreOutcome undone;
  if (!batchOpen_) {
    undone = VerbBatch::Trial(*this, insert);
  } else {
    // The batch's own writes stay: the insert alone is undone, to a savepoint.
    undone = ExecOutcome(connection_, connection_.ExecuteStatement("SAVEPOINT verb_probe;"));
    if (!undone) return undone;
    insert();
    undone = ExecOutcome(connection_, connection_.ExecuteStatement("ROLLBACK TO verb_probe;"));
    const StoreOutcome released =
        ExecOutcome(connection_, connection_.ExecuteStatement("RELEASE verb_probe;"));
    if (undone) undone = released;
  }
  if (!made) return undone;  // the trial did not open
  if (undone) return taken;
  return StoreOutcome::Failed(SQLiteException::kWrapperError,
                              "a probe of the store could not be undone, " + undone.Describe());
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
  if (!version || version != processedIdVersion_) nextProcessedId_.reset();
  const bool carried = nextProcessedId_.has_value();
  const auto insert = [&](int64_t id) {
    return RunWrite(connection_,
                    "INSERT INTO VerbsProcessed(id, VerbId, DatasetId) VALUES(%lld,'%s','%s');",
                    {Integer(id), Text(verbId), Text(datasetId)});
  };
  int64_t id = carried ? *nextProcessedId_ : NextId("VerbsProcessed");
  StoreOutcome recorded = insert(id);
  if (!recorded && carried && recorded.Code() == SQLITE_CONSTRAINT) {
    // Another program may have taken the id: read the largest again.
    id = NextId("VerbsProcessed");
    recorded = insert(id);
  }
  if (recorded && id > 0 && id < INT64_MAX && version) {
    nextProcessedId_ = id + 1;
    processedIdVersion_ = version;
  } else {
    nextProcessedId_.reset();
  }
  return recorded;
}

StoreOutcome ServerDatabase::StageVerbMove(const std::string& verbId, const std::string& datasetId,
                                           const PendingVerb* verb) {
  const StoreOutcome recorded = RecordProcessed(verbId, datasetId);
  // Some failures (a full disk, an I/O error) make the database roll the whole transaction back:
  // a delete run now would stand on its own, committed at once.
  if (!connection_.InTransaction()) {
    nextProcessedId_.reset();
    return recorded
               ? StoreOutcome::Failed(SQLiteException::kWrapperError,
                                      "the database ended the move's transaction before its delete")
               : recorded;
  }
  // A record that cannot be written does not keep an applied verb waiting: the delete goes ahead.
  const StoreOutcome deleted = DeleteVerbRows(verbId, datasetId, verb);
  if (!deleted) return deleted;
  if (!connection_.InTransaction()) {
    nextProcessedId_.reset();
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

StoreOutcome ServerDatabase::EndTransactionLeftOpen() {
  // Inside a batch the write belongs to the batch's transaction.
  if (batchOpen_ || !connection_.InTransaction()) return StoreOutcome();
  // Left open by a ROLLBACK that failed: its writes were reported as failed when it was left, and
  // a write made now would only join it and be lost with it.
  nextProcessedId_.reset();
  const StoreOutcome ended = ExecOutcome(connection_, connection_.ExecuteStatement("ROLLBACK;"));
  if (!connection_.InTransaction()) return StoreOutcome();
  return StoreOutcome::Failed(
      ended.Ok() ? SQLiteException::kWrapperError : ended.Code(),
      "a transaction left open on the connection could not be ended, " + ended.Describe());
}

StoreOutcome ServerDatabase::BeginVerbBatch() {
  writeLock_.Enter();
  if (batchOpen_) {
    writeLock_.Leave();
    return StoreOutcome::Failed(SQLiteException::kWrapperError, "a verb batch is already open");
  }
  // IMMEDIATE takes the database's write lock now, waiting for it like any write, so no later
  // statement of the batch can meet a lock it cannot wait for.
  const StoreOutcome begun = BeginTransaction("BEGIN IMMEDIATE;");
  if (!begun) {
    writeLock_.Leave();
    return begun;
  }
  batchOpen_ = true;
  return begun;
}

StoreOutcome ServerDatabase::EndVerbBatch(bool commit) {
  const StoreOutcome ended = FinishTransaction(commit);
  batchOpen_ = false;
  writeLock_.Leave();
  return ended;
}

StoreOutcome ServerDatabase::FinishTransaction(bool commit) {
  if (commit) {
    const StoreOutcome committed =
        ExecOutcome(connection_, connection_.ExecuteStatement("COMMIT;"));
    if (committed) return committed;
    nextProcessedId_.reset();
    if (connection_.InTransaction()) connection_.ExecuteStatement("ROLLBACK;");
    return committed;
  }
  // The records of the transaction are undone with it: their ids are free again.
  nextProcessedId_.reset();
  if (!connection_.InTransaction()) return StoreOutcome();
  const StoreOutcome rolledBack =
      ExecOutcome(connection_, connection_.ExecuteStatement("ROLLBACK;"));
  if (!connection_.InTransaction()) return StoreOutcome();
  return StoreOutcome::Failed(rolledBack.Ok() ? SQLiteException::kWrapperError : rolledBack.Code(),
                              "the transaction could not be rolled back, " + rolledBack.Describe());
}

StoreOutcome ServerDatabase::BeginTransaction(const char* begin) {
  const StoreOutcome ended = EndTransactionLeftOpen();
  if (!ended) return ended;
  return ExecOutcome(connection_, connection_.ExecuteStatement(begin));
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
