#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "foundation/Clock.h"
#include "foundation/Thread.h"
#include "store/DatasetRow.h"

namespace DatabaseLib {
class ServerDatabase;
}
namespace SecurityLib {
class AesCipher;
}
namespace ServerLib {
class ConnectionManager;
}

namespace VerbQueue {

// The service's worker: its thread runs one cycle over every cloud-enabled dataset, waits the verb
// interval (in 100 ms slices that end early on stop) and starts again, until stopped. It owns the
// store (opened with the purge of vanished datasets), the desktop connection manager (its thread
// is not started) and the service-wide cipher, and hands the cipher to CloudManager. Start names
// each dataset whose row the purge deleted (UtilsLib::ProblemReport: standard error and the log).
//
// Lifecycle: built -> Start (reads the settings, configures the logger, starts the worker) ->
// Stop (waits for the cycle in progress to end, logs, stops the logger's writer) -> destroyed.
// Started once, stopped once. Construction, Start, Stop and destruction run on one thread (the
// host's); all per-dataset work runs on the worker. A cycle that has begun runs to its end unless
// a stop is asked for: Stop marks the service as stopping (UtilsLib::ServiceStop), so the dataset
// in progress ends as soon as its request in flight ends (the cloud client starts no new attempt,
// the download asks for no further page; only the report of a stored payload and the release of a
// held lock still go out, one short attempt each) and the cycle begins no further dataset. Then
// the worker gives back the locks that earlier failed steps kept for a next step (one short attempt
// each, begun only within kKeptLockReleaseWindowMs of the stop). A stop therefore takes at most
// about one request time-out plus the two short attempts; what was already downloaded stays
// stored for the next run.
//
// Failures: construction throws only what the secrets settings throw when they cannot be loaded;
// Start never fails; an exception of one dataset never leaves its per-dataset step, and one that
// leaves a cycle (or the wait after it) is logged and the worker goes on.
class VerbServer : public UtilsLib::Thread {
 public:
  static constexpr uint32_t kDefaultIntervalMs = 60000;
  static constexpr uint32_t kSliceMs = 100;
  // After its last step the worker gives back the locks that failed steps kept (see Stop), but
  // begins no such release later than this after the stop was asked for.
  static constexpr uint32_t kKeptLockReleaseWindowMs = 10000;

  // `clock` paces the waits between cycles.
  explicit VerbServer(std::shared_ptr<UtilsLib::Clock> clock = UtilsLib::Clock::System());
  // Stops the worker if it still runs, then releases the cipher, the connection manager and the
  // store, in that order.
  ~VerbServer() override;

  // Reads the registry values (logging masks, interval, sign-in scope), opens the log file when the
  // category mask has bit 8, names the datasets that the purge deleted, starts the worker and logs
  // "Verb service starting". Always true.
  bool Start();
  // Marks the service as stopping, waits for the worker to finish (see above), logs
  // "Verb service stopping" and stops the log writer.
  void Stop();

  // One cycle: list the cloud-enabled datasets, create or reconnect their clients, then run the
  // lock-and-download step of each connected one, in list order, until a stop is asked for.
  void RunCycle();
  // The step of one dataset; every exception is dropped.
  void ProcessDataset(const DatabaseLib::DatasetRow& row);

  uint32_t GetVerbInterval() const { return verbInterval_; }
  std::shared_ptr<DatabaseLib::ServerDatabase> GetDatabase() const { return database_; }

 protected:
  void ThreadProc() override;

 private:
  std::shared_ptr<DatabaseLib::ServerDatabase> database_;
  std::shared_ptr<ServerLib::ConnectionManager> connectionManager_;
  std::shared_ptr<SecurityLib::AesCipher> serviceCipher_;
  uint32_t verbInterval_ = kDefaultIntervalMs;
  std::shared_ptr<UtilsLib::Clock> clock_;
  // The clock's tick when Stop was called.
  std::atomic<uint32_t> stopTick_{0};
};

}  // namespace VerbQueue
