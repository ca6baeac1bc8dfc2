// The process entry of the verb service.
//
// Under systemd (NOTIFY_SOCKET set) it runs as the service "Oxlo 70 Ledger Verb Service": it
// reports READY=1 once the server runs and STOPPING=1 when a stop is accepted; SIGTERM is the
// stop control, accepted only while running. Started by hand it runs the same server in the
// console until SIGINT or SIGTERM. Either way the server is stopped (its cycle in progress ends,
// "Verb service stopping" is logged and every queued log line written) before it is destroyed,
// and the exit status is 0 after a clean stop.
//
// Start-up errors (a missing secrets file or value, another process already running on the same
// store, a server that cannot be built) go to standard error, which the journal shows under
// systemd, and end the process with status 1. Settings the service runs on with although it cannot
// use them (an unusable registry file, a store that is not a database or lacks a table, an
// unusable server URL) are named on standard error and in the log.
//
// Every other control is ignored (Platform::TakeStopSignals, before any thread starts).
//
// After a clean stop the process ends with std::_Exit: the cloud locks' threads, the connectivity
// watcher and the notification threads still run at that point and use process-wide objects that
// are never destroyed, so no static destructor may run under them. Standard output and error are
// flushed first, and the log's last line was written by the server's stop. In a LeakSanitizer build
// the leak check that exit would have run is run just before.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

#include "foundation/ServiceSettings.h"
#include "platform/InstanceLock.h"
#include "platform/LargeAllocations.h"
#include "platform/ServiceNotifier.h"
#include "platform/StopSignals.h"
#include "store/ServerDatabase.h"
#include "verb_service/AuthThreadEvent.h"
#include "verb_service/StartupCheck.h"
#include "verb_service/VerbServer.h"

// LeakSanitizer's check, present only in builds with it (weak: null otherwise).
extern "C" void __lsan_do_leak_check() __attribute__((weak));

namespace {

constexpr const char* kServiceName = "Oxlo 70 Ledger Verb Service";

enum class ServiceState { kStartPending, kRunning, kStopPending, kStopped };

struct HostStatus {
  bool underServiceManager = false;
  ServiceState state = ServiceState::kStartPending;
};

void Report(HostStatus& status, ServiceState state) {
  status.state = state;
  if (!status.underServiceManager) return;
  switch (state) {
    case ServiceState::kStartPending:
      Platform::ServiceNotifier::Status("Starting");
      break;
    case ServiceState::kRunning:
      Platform::ServiceNotifier::Ready();
      Platform::ServiceNotifier::Status("Running");
      break;
    case ServiceState::kStopPending:
      Platform::ServiceNotifier::Stopping();
      break;
    case ServiceState::kStopped:
      Platform::ServiceNotifier::Status("Stopped");
      break;
  }
}

// The stop control: accepted only while running; any other state ignores it. Returns true when
// the stop was accepted.
bool ServiceControlHandler(HostStatus& status) {
  if (status.state != ServiceState::kRunning) return false;
  Report(status, ServiceState::kStopPending);
  return true;
}

// Runs the server until a stop control arrives.
int ServiceMain(HostStatus& status) {
  Report(status, ServiceState::kStartPending);
  std::unique_ptr<VerbQueue::VerbServer> server;
  try {
    server = std::make_unique<VerbQueue::VerbServer>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: cannot start: %s\n", kServiceName, e.what());
    return 1;
  }
  server->Start();
  // A misconfiguration the service runs on with is named now, on standard error and in the log.
  VerbQueue::StartupCheck::Run(server->GetDatabase()->DatabasePath());
  Report(status, ServiceState::kRunning);
  for (;;) {
    Platform::WaitForStopSignal();
    if (ServiceControlHandler(status)) break;
  }
  server->Stop();
  // The datasets' gates go with the process, as the last holder of each leaves no object behind.
  AuthThreadEvent::CloseAll();
  Report(status, ServiceState::kStopped);
  server.reset();
  return 0;
}

// Ends the process without running static destructors under the threads that still run.
[[noreturn]] void EndProcess(int code) {
  std::fflush(nullptr);
  if (__lsan_do_leak_check != nullptr) __lsan_do_leak_check();
  std::_Exit(code);
}

}  // namespace

int main() {
  // Only stop controls end the service, and only the main thread takes them.
  Platform::TakeStopSignals();
  // A large verb's memory goes back to the system once it is stored and once it is applied.
  if (!Platform::LargeAllocations::ReturnToTheSystemWhenFreed()) {
    std::fprintf(stderr, "%s: the allocator's setting for large blocks was refused\n",
                 kServiceName);
  }

  try {
    UtilsLib::ServiceSettings::Get();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kServiceName, e.what());
    return 1;
  }

  // One service per store: a second process on the same store would apply every verb twice. The
  // lock is held until the process ends.
  std::optional<Platform::InstanceLock> storeLock;
  try {
    storeLock.emplace(DatabaseLib::ServerDatabase::GetDatabasePath());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kServiceName, e.what());
    return 1;
  }

  HostStatus status;
  status.underServiceManager = Platform::ServiceNotifier::UnderServiceManager();
  if (!status.underServiceManager) {
    std::fprintf(stderr, "%s: running in the console; Ctrl-C stops it.\n", kServiceName);
  }
  EndProcess(ServiceMain(status));
}
