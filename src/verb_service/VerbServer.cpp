#include "verb_service/VerbServer.h"

#include <exception>
#include <vector>

#include "foundation/AesCipher.h"
#include "foundation/Logger.h"
#include "foundation/ProblemReport.h"
#include "foundation/Registry.h"
#include "foundation/ServiceSettings.h"
#include "foundation/ServiceStop.h"
#include "notifications/ConnectionManager.h"
#include "platform/Locations.h"
#include "store/ServerDatabase.h"
#include "verb_service/AuthThreadEvent.h"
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
  // The purge ran before the log was open; a row it deleted takes the dataset's stored password,
  // client id and sync states with it, so it is named now.
  for (const std::string& path : database_->PurgedDatasetPaths()) {
    UtilsLib::ProblemReport::Report("the dataset folder \"" + path +
                                    "\" does not exist: its row was deleted from the store (with "
                                    "its stored password, client id and sync states); a folder "
                                    "that was only out of reach (a share not yet mounted) needs "
                                    "its dataset set up again");
  }
  UtilsLib::Thread::Start();
  LoggingLib::Logger::Instance().LogCategory8("Verb service starting");
  return true;
}

void VerbServer::Stop() {
  // From here on no cloud request starts a new attempt and the cycle begins no further dataset,
  // so the cycle in progress ends within one request time-out.
  stopTick_.store(clock_->TickCount());
  UtilsLib::ServiceStop::Request();
  UtilsLib::Thread::Stop();
  LoggingLib::Logger::Instance().LogCategory8("Verb service stopping");
  LoggingLib::Logger::Instance().Stop();
}

namespace {

// Runs one step of the worker; an exception is logged with the step's name and goes no further.
template <typename Step>
void RunGuarded(const char* name, Step&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    LoggingLib::Logger::Instance().Log(4, 8, "VerbServer::ThreadProc() %s failed: %s", name,
                                       e.what());
  } catch (...) {
    LoggingLib::Logger::Instance().Log(4, 8, "VerbServer::ThreadProc() %s failed", name);
  }
}

}  // namespace

void VerbServer::ThreadProc() {
  // The worker never ends because of an exception: a failed cycle (or wait) is logged and the
  // worker goes on with the wait (or the next cycle).
  while (!IsStopRequested()) {
    RunGuarded("cycle", [this] { RunCycle(); });
    RunGuarded("wait", [this] {
      const uint32_t interval = verbInterval_;
      for (uint32_t waited = 0; waited < interval; waited += kSliceMs) {
        if (IsStopRequested()) return;
        clock_->SleepMs(kSliceMs);
      }
    });
  }
  // No further step comes: the locks that failed steps kept for it are given back, as long as
  // the stop is recent enough that this cannot make it longer than its longest case.
  if (UtilsLib::ServiceStop::IsRequested()) {
    RunGuarded("lock release", [this] {
      ServerLib::CloudManager::Instance().ReleaseKeptLocks(
          [this] { return clock_->TickCount() - stopTick_.load() < kKeptLockReleaseWindowMs; });
    });
  }
}

void VerbServer::RunCycle() {
  AuthThreadEvent::BeginCycle();
  std::vector<DatabaseLib::DatasetRow> rows;
  database_->GetCloudEnabledDatasets(rows);
  ServerLib::CloudManager::Instance().LoadCloudVerbClients(database_, rows);
  for (const DatabaseLib::DatasetRow& row : rows) {
    // A stop lets the dataset in progress end and begins no other.
    if (IsStopRequested() || UtilsLib::ServiceStop::IsRequested()) return;
    ProcessDataset(row);
  }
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
