#include "verb_service/VerbServer.h"

#include <vector>

#include "foundation/AesCipher.h"
#include "foundation/Logger.h"
#include "foundation/Registry.h"
#include "foundation/ServiceSettings.h"
#include "notifications/ConnectionManager.h"
#include "platform/Locations.h"
#include "store/ServerDatabase.h"
#include "verb_service/CloudManager.h"
#include "verb_service/CloudVerbClient.h"

namespace VerbQueue {

VerbServer::VerbServer(std::shared_ptr<UtilsLib::Clock> clock) : clock_(std::move(clock)) {
  database_ = std::make_shared<DatabaseLib::ServerDatabase>(true);
  connectionManager_ = std::make_shared<ServerLib::ConnectionManager>(database_);
  const UtilsLib::ServiceSettings& settings = UtilsLib::ServiceSettings::Get();
  serviceCipher_ = std::make_shared<SecurityLib::AesCipher>(settings.servicePassPhrase,
                                                            settings.serviceInitVector);
  ServerLib::CloudManager::Instance().SetServiceCipher(serviceCipher_);
}

VerbServer::~VerbServer() {
  UtilsLib::Thread::Stop();
  serviceCipher_.reset();
  connectionManager_.reset();
  database_.reset();
}

bool VerbServer::Start() {
  uint32_t traceMask = 0;
  uint32_t categoryMask = 0;
  uint32_t logging = 0;
  if (UtilsLib::ReadRegistryDword("ox70svc_logging", &logging) && logging != 0) {
    traceMask = 7;
    categoryMask = 15;
  }
  UtilsLib::ReadRegistryDword("ox70svc_logging_trace", &traceMask);
  UtilsLib::ReadRegistryDword("ox70svc_logging_category", &categoryMask);
  if (categoryMask & 8) {
    LoggingLib::Logger::Instance().Open(Platform::LogFilePath(), traceMask, categoryMask);
  }
  uint32_t interval = 0;
  if (UtilsLib::ReadRegistryDword("ox70svc_verb_interval", &interval) && interval != 0) {
    verbInterval_ = interval;
  }
  std::string scope;
  if (UtilsLib::ReadRegistryString(&scope, "ox70svc_oidscope") && !scope.empty()) {
    UtilsLib::ServiceSettings settings = UtilsLib::ServiceSettings::Get();
    settings.defaultSignInScope = scope;
    UtilsLib::ServiceSettings::Set(settings);
  }
  UtilsLib::Thread::Start();
  LoggingLib::Logger::Instance().LogCategory8("Verb service starting");
  return true;
}

void VerbServer::Stop() {
  UtilsLib::Thread::Stop();
  LoggingLib::Logger::Instance().LogCategory8("Verb service stopping");
  LoggingLib::Logger::Instance().Stop();
}

void VerbServer::ThreadProc() {
  while (!IsStopRequested()) {
    RunCycle();
    const uint32_t interval = verbInterval_;
    for (uint32_t waited = 0; waited < interval; waited += kSliceMs) {
      if (IsStopRequested()) return;
      clock_->SleepMs(kSliceMs);
    }
  }
}

void VerbServer::RunCycle() {
  std::vector<DatabaseLib::DatasetRow> rows;
  database_->GetCloudEnabledDatasets(rows);
  ServerLib::CloudManager::Instance().LoadCloudVerbClients(database_, rows);
  for (const DatabaseLib::DatasetRow& row : rows) ProcessDataset(row);
}

void VerbServer::ProcessDataset(const DatabaseLib::DatasetRow& row) {
  try {
    std::shared_ptr<ServerLib::CloudVerbClient> client =
        ServerLib::CloudManager::Instance().GetOrCreateCloudVerbClient(row);
    if (client) client->CheckVerbLockAndDownload();
  } catch (...) {
    // One dataset's failure never ends the cycle.
  }
}

}  // namespace VerbQueue
