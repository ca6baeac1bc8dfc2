// Measures the store's floor for the verb pipeline: for N verbs of a given size, the insert into
// VerbsPending and the move to VerbsProcessed that the service makes for every applied verb, each
// in its own commit, on the database file in OX70SVC_HOME (its tables must exist).
//
// Usage: ox70svc_store_floor <verbs> <bytes per verb>
// Prints one line: "store_floor verbs=<n> seconds=<s> verbs_per_second=<r>".

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "store/ServerDatabase.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <verbs> <bytes per verb>\n", argv[0]);
    return 2;
  }
  const long verbs = std::strtol(argv[1], nullptr, 10);
  const long size = std::strtol(argv[2], nullptr, 10);
  DatabaseLib::ServerDatabase database;
  const std::string datasetId = "floor-dataset";
  const std::string text(static_cast<size_t>(size > 0 ? size : 1), 'v');
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < verbs; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "floor%08ld", i);
    database.AddPendingVerb(text, id, datasetId);
  }
  for (long i = 0; i < verbs; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "floor%08ld", i);
    database.MoveVerbToProcessed(id, datasetId);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("store_floor verbs=%ld seconds=%.3f verbs_per_second=%.1f\n", verbs, seconds,
              seconds > 0 ? verbs / seconds : 0.0);
  return 0;
}
