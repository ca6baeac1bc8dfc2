#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/CriticalSection.h"
#include "store/DatasetRow.h"

namespace DatabaseLib {
class ServerDatabase;
}
namespace SecurityLib {
class AesCipher;
}

namespace ServerLib {
class CloudVerbClient;
class CheckInternetConnectionThread;

// The process-wide registry of verb clients: one CloudVerbClient per data path (compared byte by
// byte), created the first time a cycle asks for it, connected then and reconnected in later
// cycles while it is not connected. Entries are never removed. The manager owns the connectivity
// watcher and starts its thread when it is created; every client it connects is watched, so a
// dataset paused for lack of a connection is resumed once the service answers again.
//
// Thread safety: GetOrCreateCloudVerbClient, LoadCloudVerbClients and ReleaseKeptLocks run on the
// verb server's worker; the clients lock is held across a whole connect (and the stop's releases),
// network calls included, and is always the outermost lock. SetServiceCipher runs before the
// worker starts.
class CloudManager {
 public:
  // The process-wide manager, created on first use (thread-safe) and never destroyed.
  static CloudManager& Instance();

  // A manager of its own (tests); `clock` drives the watcher and the clients' cloud locks.
  explicit CloudManager(std::shared_ptr<UtilsLib::Clock> clock = UtilsLib::Clock::System());
  // Stops the watcher and drops the clients (each stops its own cloud lock).
  ~CloudManager();
  CloudManager(const CloudManager&) = delete;
  CloudManager& operator=(const CloudManager&) = delete;

  // The service-wide cipher handed to every new client (replaces a previous one).
  void SetServiceCipher(std::shared_ptr<SecurityLib::AesCipher> cipher);

  // The row's connected client, or empty. Creates, inserts and connects a client for a new data
  // path (the result is the client when that connect succeeded); reconnects a client that is not
  // connected, and then returns empty whatever the connect gave (it is handed out from the next
  // call). Throws what the connect throws (KumuloClientLib::DiagnosesException as such) and what
  // the client's constructor throws (nothing is inserted then).
  std::shared_ptr<CloudVerbClient> GetOrCreateCloudVerbClient(const DatabaseLib::DatasetRow& row);

  // Stores `database` for new clients and calls GetOrCreateCloudVerbClient for every row in order.
  // A DiagnosesException of one row is logged with its service error code and data path; any other
  // exception is dropped; the loop goes on. Once the service is stopping (UtilsLib::ServiceStop)
  // no further row is begun. Throws nothing.
  void LoadCloudVerbClients(std::shared_ptr<DatabaseLib::ServerDatabase> database,
                            std::vector<DatabaseLib::DatasetRow> rows);

  // At a stop of the service (UtilsLib::ServiceStop), on the worker after its last step: every
  // client gives back the lock that a failed step kept (CloudVerbClient::ReleaseKeptLock), in data
  // path order, each in one short attempt. `mayBegin` is asked before each release; when it says
  // no (the stop's time is up) that lock is left to expire on the server (logged). Does nothing
  // before a stop. Throws only what `mayBegin` throws.
  void ReleaseKeptLocks(const std::function<bool()>& mayBegin);

  // The watcher started by the constructor.
  std::shared_ptr<CheckInternetConnectionThread> GetConnectivityWatcher() const { return watcher_; }
  // Number of data paths ever asked for.
  size_t ClientCount();

 private:
  std::shared_ptr<UtilsLib::Clock> clock_;
  std::map<std::string, std::shared_ptr<CloudVerbClient>> clients_;
  UtilsLib::CriticalSection clientsLock_;
  std::shared_ptr<DatabaseLib::ServerDatabase> database_;
  std::shared_ptr<SecurityLib::AesCipher> serviceCipher_;
  std::shared_ptr<CheckInternetConnectionThread> watcher_;
};

}  // namespace ServerLib
