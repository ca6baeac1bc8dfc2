-- Run after store_schema.sql: the verb tables again, with the keys such a product gives them
-- ("id INTEGER PRIMARY KEY", an index on VerbsPending(VerbId) and one on VerbsPending(DatasetId)).
DROP TABLE IF EXISTS VerbsPending;
DROP TABLE IF EXISTS VerbsProcessed;
CREATE TABLE VerbsPending(
  id INTEGER PRIMARY KEY, Verb BLOB, DatasetId TEXT, ReplayAttempts INTEGER, VerbId TEXT,
  ReceivedTime TEXT, Source TEXT, VerbError INTEGER);
CREATE INDEX VerbsPendingVerbId ON VerbsPending(VerbId);
CREATE INDEX VerbsPendingDatasetId ON VerbsPending(DatasetId);
CREATE TABLE VerbsProcessed(id INTEGER PRIMARY KEY, VerbId TEXT, DatasetId TEXT);
