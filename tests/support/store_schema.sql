-- The four tables of the service's store, as another program creates them, without keys or
-- indexes, with the column positions the service reads through "SELECT *":
--   Datasets:       Path at 1, CloudGUID at 5, CloudClientId at 6, PriorityLevel at 7 (11 columns)
--   VerbsPending:   Verb at 1, VerbId at 4, VerbError at 7 (8 columns)
--   VerbsProcessed: id, VerbId, DatasetId
--   SETTINGS:       UseProxy, ProxyAddress, ProxyUser, ProxyPassword, ProxyDomain
-- Shared by the C++ tests (StoreSchema), the end-to-end tests and the benchmark (tests/e2e/sandbox.py).
CREATE TABLE IF NOT EXISTS Datasets(
  DatasetName TEXT, Path TEXT, CloudEnabled INTEGER, LastCloudActivityTime TEXT,
  EncryptionPassword BLOB, CloudGUID TEXT, CloudClientId TEXT, PriorityLevel TEXT,
  DataSyncState BLOB, FilesSyncState BLOB, VerbsSyncState BLOB);
CREATE TABLE IF NOT EXISTS VerbsPending(
  id INTEGER, Verb BLOB, DatasetId TEXT, ReplayAttempts INTEGER, VerbId TEXT,
  ReceivedTime TEXT, Source TEXT, VerbError INTEGER);
CREATE TABLE IF NOT EXISTS VerbsProcessed(id INTEGER, VerbId TEXT, DatasetId TEXT);
CREATE TABLE IF NOT EXISTS SETTINGS(
  UseProxy, ProxyAddress TEXT, ProxyUser TEXT, ProxyPassword BLOB, ProxyDomain TEXT);
