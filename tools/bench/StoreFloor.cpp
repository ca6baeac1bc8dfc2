// Measures SQLite's floor for the verb pipeline, with the store's own statements as the verb
// tables' contract gives them, run here through plain SQLite calls (not the service's store code,
// so that the floor measures SQLite and the tables, not the service's choices): for N verbs of a
// given size, the inserts into VerbsPending (each with its "SELECT MAX(id)"), one commit per page
// of verbs as the service stores a downloaded payload; one read of the dataset's waiting verbs; and
// the move of every verb to VerbsProcessed in its own transaction (its id, the insert, the delete
// by VerbId). On the database file given, whose tables must exist.
//
// Usage: ox70svc_store_floor <database file> <verbs> <bytes per verb> [verbs per page=100]
// Prints one line: "store_floor verbs=<n> seconds=<s> verbs_per_second=<r>"; exits 1 (with
// SQLite's message on standard error) when a statement fails.

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
struct FreeText {
  void operator()(char* text) const { sqlite3_free(text); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;
using Text = std::unique_ptr<char, FreeText>;

// Thrown (as the failed SQL) when a statement fails; main reports it.
struct Failed {
  std::string sql;
};

Statement Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) throw Failed{sql};
  return Statement(raw);
}

void Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw Failed{sql};
}

// "SELECT MAX(id) FROM <table>;" + 1, 1 for an empty table.
long long NextId(sqlite3* db, const char* table) {
  const std::string sql = std::string("SELECT MAX(id) FROM ") + table + ";";
  Statement statement = Prepare(db, sql.c_str());
  if (sqlite3_step(statement.get()) != SQLITE_ROW) throw Failed{sql};
  return sqlite3_column_int64(statement.get(), 0) + 1;
}

std::string VerbId(long i) {
  char id[32];
  std::snprintf(id, sizeof id, "floor%08ld", i);
  return id;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <database file> <verbs> <bytes per verb> [verbs per page]\n",
                 argv[0]);
    return 2;
  }
  const long verbs = std::strtol(argv[2], nullptr, 10);
  const long size = std::strtol(argv[3], nullptr, 10);
  long page = argc > 4 ? std::strtol(argv[4], nullptr, 10) : 100;
  if (page <= 0) page = 1;
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(argv[1], &raw, SQLITE_OPEN_READWRITE, nullptr);
  std::unique_ptr<sqlite3, CloseDb> db(raw);
  if (opened != SQLITE_OK) {
    std::fprintf(stderr, "cannot open %s: %s\n", argv[1], sqlite3_errstr(opened));
    return 1;
  }
  sqlite3_busy_timeout(raw, 60000);
  const char* datasetId = "floor-dataset";
  const std::string text(static_cast<size_t>(size > 0 ? size : 1), 'v');
  try {
    const auto start = std::chrono::steady_clock::now();
    for (long first = 0; first < verbs; first += page) {
      Exec(raw, "BEGIN IMMEDIATE;");
      for (long i = first; i < verbs && i < first + page; ++i) {
        Text sql(sqlite3_mprintf(
            "INSERT INTO VerbsPending(id, Verb, VerbId, DatasetId, ReplayAttempts, VerbError) "
            "VALUES(%lld,?,'%q','%q',0,0);",
            NextId(raw, "VerbsPending"), VerbId(i).c_str(), datasetId));
        Statement insert = Prepare(raw, sql.get());
        sqlite3_bind_blob(insert.get(), 1, text.data(), static_cast<int>(text.size()),
                          SQLITE_STATIC);
        if (sqlite3_step(insert.get()) != SQLITE_DONE) throw Failed{sql.get()};
      }
      Exec(raw, "COMMIT;");
    }
    {
      Text sql(sqlite3_mprintf(
          "SELECT * FROM VerbsPending WHERE DatasetId='%q' AND ReplayAttempts=0 AND VerbError=0;",
          datasetId));
      Statement select = Prepare(raw, sql.get());
      long read = 0;
      while (sqlite3_step(select.get()) == SQLITE_ROW) {
        read += sqlite3_column_bytes(select.get(), 1) > 0 ? 1 : 0;
      }
      if (read != verbs) throw Failed{sql.get()};
    }
    for (long i = 0; i < verbs; ++i) {
      const std::string verbId = VerbId(i);
      Exec(raw, "BEGIN TRANSACTION;");
      Text insert(sqlite3_mprintf(
          "INSERT INTO VerbsProcessed(id, VerbId, DatasetId) VALUES(%lld,'%q','%q');",
          NextId(raw, "VerbsProcessed"), verbId.c_str(), datasetId));
      Exec(raw, insert.get());
      Text remove(sqlite3_mprintf("DELETE FROM VerbsPending WHERE VerbId='%q';", verbId.c_str()));
      Exec(raw, remove.get());
      Exec(raw, "COMMIT;");
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("store_floor verbs=%ld seconds=%.3f verbs_per_second=%.1f\n", verbs, seconds,
                seconds > 0 ? verbs / seconds : 0.0);
  } catch (const Failed& failure) {
    std::fprintf(stderr, "%s: %s\n", failure.sql.c_str(), sqlite3_errmsg(raw));
    return 1;
  }
  return 0;
}
