// Measures the store's floor for the verb pipeline: for N verbs of a given size, the inserts into
// VerbsPending, one commit per page of verbs as the service stores a downloaded payload, and the
// move to VerbsProcessed that the service makes, in its own commit, for every applied verb; on the
// database file in OX70SVC_HOME (its tables must exist).
//
// Usage: ox70svc_store_floor <verbs> <bytes per verb> [verbs per page=100]
// Prints one line: "store_floor verbs=<n> seconds=<s> verbs_per_second=<r>".

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "store/ServerDatabase.h"
#include "store/VerbBatch.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <verbs> <bytes per verb>\n", argv[0]);
    return 2;
  }
  const long verbs = std::strtol(argv[1], nullptr, 10);
  const long size = std::strtol(argv[2], nullptr, 10);
  const long page = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 100;
  DatabaseLib::ServerDatabase database;
  const std::string datasetId = "floor-dataset";
  const std::string text(static_cast<size_t>(size > 0 ? size : 1), 'v');
  const auto start = std::chrono::steady_clock::now();
  for (long first = 0; first < verbs; first += page > 0 ? page : 1) {
    DatabaseLib::VerbBatch batch(database);
    for (long i = first; i < verbs && i < first + (page > 0 ? page : 1); ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "floor%08ld", i);
      if (!database.AddPendingVerb(text, id, datasetId)) return 1;
    }
    if (!batch.Commit()) return 1;
  }
  for (long i = 0; i < verbs; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "floor%08ld", i);
    if (!database.MoveVerbToProcessed(id, datasetId)) return 1;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("store_floor verbs=%ld seconds=%.3f verbs_per_second=%.1f\n", verbs, seconds,
              seconds > 0 ? verbs / seconds : 0.0);
  return 0;
}
