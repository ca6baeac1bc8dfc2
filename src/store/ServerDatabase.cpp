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
#include "store/StatementTemplate.h"

namespace DatabaseLib {

namespace {

constexpr const char* kDatabaseFileName = "Ox70Svc.sqlite3";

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
  const StoreOutcome ended = EndTransactionLeftOpenForRead();
  if (!ended) return ended;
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

// --- Transactions and verb batches ---

StoreOutcome ServerDatabase::EndTransactionLeftOpen() {
  // Inside a batch the write belongs to the batch's transaction.
  if (batchOpen_ || !connection_.InTransaction()) return StoreOutcome();
  // Left open by a ROLLBACK that failed: its writes were reported as failed when it was left, and
  // a write made now would only join it and be lost with it.
  processedId_ = CarriedId();
  firstRecordInTransaction_.reset();
  const StoreOutcome ended = ExecOutcome(connection_, connection_.ExecuteStatement("ROLLBACK;"));
  if (!connection_.InTransaction()) return StoreOutcome();
  return StoreOutcome::Failed(
      ended.Ok() ? SQLiteException::kWrapperError : ended.Code(),
      "a transaction left open on the connection could not be ended, " + ended.Describe());
}

StoreOutcome ServerDatabase::EndTransactionLeftOpenForRead() {
  UtilsLib::ScopedLock lock(writeLock_);
  return EndTransactionLeftOpen();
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
  std::optional<CarriedId> firstRecord;
  firstRecord.swap(firstRecordInTransaction_);
  if (commit) {
    const StoreOutcome committed =
        ExecOutcome(connection_, connection_.ExecuteStatement("COMMIT;"));
    if (committed) return committed;
    processedId_ = CarriedId();
    if (connection_.InTransaction()) connection_.ExecuteStatement("ROLLBACK;");
    return committed;
  }
  // Ended by the database itself (a full disk, a trigger's RAISE(ROLLBACK)): writes made since
  // stood on their own.
  if (!connection_.InTransaction()) {
    processedId_ = CarriedId();
    return StoreOutcome();
  }
  const StoreOutcome rolledBack =
      ExecOutcome(connection_, connection_.ExecuteStatement("ROLLBACK;"));
  if (!connection_.InTransaction()) {
    // Its records are undone with it: the ids they took are free again.
    if (firstRecord) processedId_ = *firstRecord;
    return StoreOutcome();
  }
  processedId_ = CarriedId();
  return StoreOutcome::Failed(rolledBack.Ok() ? SQLiteException::kWrapperError : rolledBack.Code(),
                              "the transaction could not be rolled back, " + rolledBack.Describe());
}

StoreOutcome ServerDatabase::BeginTransaction(const char* begin) {
  const StoreOutcome ended = EndTransactionLeftOpen();
  if (!ended) return ended;
  firstRecordInTransaction_.reset();
  return ExecOutcome(connection_, connection_.ExecuteStatement(begin));
}

}  // namespace DatabaseLib
