/*
 * Keeps one verb client per data path in a map and hands out only connected ones. A new client is
 * created, watched and connected on its first request; a client that is not connected is
 * reconnected on a later request. LoadCloudVerbClients stores the database, then feeds each
 * dataset row through GetOrCreateCloudVerbClient and isolates each row's failure. ReleaseKeptLocks
 * acts only after a stop is requested, giving back locks that clients still hold. The clients lock
 * guards the map, the database and the cipher, and is held across each connect.
 */
#include "verb_service/CloudManager.h"

#include "cloud_client/DiagnosesException.h"
#include "foundation/Logger.h"
#include "foundation/ScopedLock.h"
#include "foundation/ServiceStop.h"
#include "store/ServerDatabase.h"
#include "verb_service/CheckInternetConnectionThread.h"
#include "verb_service/CloudLock.h"
#include "verb_service/CloudVerbClient.h"

namespace ServerLib {

CloudManager& CloudManager::Instance() {
  // Never destroyed: clients and their lock threads live until the process ends.
  static CloudManager* instance = new CloudManager();
  return *instance;
}

CloudManager::CloudManager(std::shared_ptr<UtilsLib::Clock> clock)
    : clock_(std::move(clock)), watcher_(std::make_shared<CheckInternetConnectionThread>(clock_)) {
  watcher_->Start();
}

CloudManager::~CloudManager() {
  watcher_->Stop();
  UtilsLib::ScopedLock lock(clientsLock_);
  clients_.clear();
}

void CloudManager::SetServiceCipher(std::shared_ptr<SecurityLib::AesCipher> cipher) {
  UtilsLib::ScopedLock lock(clientsLock_);
  serviceCipher_ = std::move(cipher);
}

size_t CloudManager::ClientCount() {
  UtilsLib::ScopedLock lock(clientsLock_);
  return clients_.size();
}

std::shared_ptr<CloudVerbClient> CloudManager::GetOrCreateCloudVerbClient(
    const DatabaseLib::DatasetRow& row) {
  UtilsLib::ScopedLock lock(clientsLock_);
  auto found = clients_.find(row.Path);
  if (found == clients_.end()) {
    auto client = std::make_shared<CloudVerbClient>(row.Path, database_, serviceCipher_, clock_);
    clients_.emplace(row.Path, client);
    // Watched before the connect: a gate found closed (kept closed by another holder across a
    // restart) stops the connect, and only the watcher's probe can open it again.
    watcher_->Watch(row.Path, client);
    // Before LoadCloudVerbClients has stored a database, both ids are empty and the connect is
    // tried with them.
    const std::string clientId = database_ ? database_->GetCloudClientId(row.Path) : std::string();
    const std::string cloudGuid = database_ ? database_->GetCloudGuid(row.Path) : std::string();
    // On a failed connect the client stays in the map, so the next call for this path takes the
    // reconnect branch below.
    if (!client->SetCloudGuid(cloudGuid, clientId)) return nullptr;
    return client;
  }
  const std::shared_ptr<CloudVerbClient>& client = found->second;
  if (client->IsConnected()) return client;
  const std::string clientId = database_ ? database_->GetCloudClientId(row.Path) : std::string();
  const std::string cloudGuid = database_ ? database_->GetCloudGuid(row.Path) : std::string();
  // The result is ignored on purpose, so even a successful reconnect yields empty from this call.
  client->SetCloudGuid(cloudGuid, clientId);
  return nullptr;
}

void CloudManager::LoadCloudVerbClients(std::shared_ptr<DatabaseLib::ServerDatabase> database,
                                        std::vector<DatabaseLib::DatasetRow> rows) {
  {
    UtilsLib::ScopedLock lock(clientsLock_);
    database_ = std::move(database);
  }
  for (const DatabaseLib::DatasetRow& row : rows) {
    // A stopping service connects no further dataset.
    if (UtilsLib::ServiceStop::IsRequested()) return;
    try {
      GetOrCreateCloudVerbClient(row);
    } catch (const KumuloClientLib::DiagnosesException& e) {
      LoggingLib::Logger::Instance().Log(4, 2, "CloudManager::LoadCloudVerbClients, failed %d, %s",
                                         e.GetErrorCode(), row.Path.c_str());
    } catch (...) {
      // Dropped like any failure of one dataset; the next row is processed.
    }
  }
}

void CloudManager::ReleaseKeptLocks(const std::function<bool()>& mayBegin) {
  if (!UtilsLib::ServiceStop::IsRequested()) return;
  UtilsLib::ScopedLock lock(clientsLock_);
  for (const auto& [path, client] : clients_) {
    std::shared_ptr<CloudClientLib::CloudLock> cloudLock = client->GetCloudLock();
    if (!client->IsConnected() || !cloudLock || !cloudLock->IsHeld()) continue;
    // Asked only for connected clients that hold a lock: with three clients of which one holds a
    // lock, it is called once.
    if (!mayBegin()) {
      LoggingLib::Logger::Instance().LogCategory8(
          "CloudManager::ReleaseKeptLocks() The stop leaves no time to give back the lock kept "
          "for %s, it expires on the server",
          path.c_str());
      continue;
    }
    // ReleaseKeptLock catches its own failures, so one failed release does not end the loop over
    // the remaining clients.
    client->ReleaseKeptLock();
  }
}

}  // namespace ServerLib
