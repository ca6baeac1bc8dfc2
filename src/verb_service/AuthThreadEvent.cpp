#include "verb_service/AuthThreadEvent.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "cloud_client/DiagnosesException.h"
#include "foundation/Constants.h"
#include "foundation/Logger.h"
#include "foundation/ServiceStop.h"
#include "platform/NamedEvent.h"
#include "platform/ProcessIds.h"

namespace {

constexpr int kNoConnectionReason = 20000;
constexpr int kPauseErrorCodes[] = {20000, 20001, 20002, 20008, 20010, 20014, 20015,
                                    20016, 20017, 20019, 20021, 20022, 20028};

LoggingLib::Logger& Log() { return LoggingLib::Logger::Instance(); }

// The worker's cycle in progress: findings are logged once per gate and cycle.
std::atomic<uint64_t> g_cycle{0};

}  // namespace

// Every gate of the process, by event name.
struct AuthThreadEvent::Registry {
  std::mutex lock;
  std::map<std::string, std::weak_ptr<SharedGate>> gates;
};

AuthThreadEvent::Registry& AuthThreadEvent::Gates() {
  // Never destroyed: gates may be made and dropped until the process ends.
  static auto* registry = new Registry;
  return *registry;
}

std::string AuthThreadEvent::EventName(const std::string& dataPath) {
  std::string name = UtilsLib::PauseEventPrefix;
  for (char c : dataPath) name += (c == ':' || c == '\\') ? '_' : c;
  return name;
}

struct AuthThreadEvent::SharedGate {
  using Finding = Platform::NamedEvent::Finding;
  SharedGate(const std::string& eventName, const std::string& dataPath)
      : event(eventName, true, dataPath,
              [this, eventName](Finding finding, const std::string& text) {
                ReportFinding(eventName, finding, text);
              }),
        eventName(eventName) {
    JudgeTakeover();
  }
  // A closed state taken over from another holder's object - at the first opening of the name
  // (kept closed across a restart; the name could not be opened before), at a rejoin after the
  // object was removed (a logout), or kept on a private state when the name cannot be opened
  // again - has no reason here, so it counts as no connection, which the
  // connectivity watcher probes and re-opens; a sign-in that is what is wrong closes it again with
  // its own reason. Judged once for each object taken over, at the next test of the gate.
  void JudgeTakeover() {
    const uint64_t taken = event.Takeovers();
    uint64_t judged = takeoversJudged.load();
    do {
      if (judged >= taken) return;
    } while (!takeoversJudged.compare_exchange_weak(judged, taken));
    // Read after the claim: the state of that object or of a later one, itself judged in turn.
    if (event.Wait(0) == Platform::NamedEvent::WaitResult::Signaled) return;
    // A reason of this process stands only while its own pause holds: one left from a pause that
    // has since ended (resumed, or opened by another process) says nothing of this closed state.
    if (closedHere.load()) return;
    if (pauseReason.exchange(kNoConnectionReason) == kNoConnectionReason) return;
    if (event.IsShared()) {
      Log().LogCategory2(
          "AuthThreadEvent: the gate %s was found closed by another process when its object was "
          "opened; it counts as paused for no connection (%d) until it opens",
          eventName.c_str(), kNoConnectionReason);
    } else {
      Log().LogCategory2(
          "AuthThreadEvent: the gate %s, closed by another process, runs on a private state that "
          "only this process can open; it counts as paused for no connection (%d) until it opens",
          eventName.c_str(), kNoConnectionReason);
    }
  }
  // Logs what the event found, naming the gate; each distinct finding once per cycle.
  void ReportFinding(const std::string& eventName, Finding finding, const std::string& text);
  // A child process makes its own gates; it does not share its parent's.
  const uint32_t owner = Platform::CurrentProcessId();
  std::mutex reportLock;  // guards the two members below
  uint64_t reportCycle = 0;
  std::set<std::string> reported;  // the findings logged in reportCycle
  Platform::NamedEvent event;      // after the members its reporter uses
  const std::string eventName;
  std::atomic<int> pauseReason{0};
  std::atomic<uint64_t> takeoversJudged{0};  // the objects taken over whose state was judged
  // Paused by this process and not seen open since: its pause reason is the gate's.
  std::atomic<bool> closedHere{false};
};

void AuthThreadEvent::SharedGate::ReportFinding(const std::string& eventName, Finding finding,
                                                const std::string& text) {
  {
    // A name that another user keeps re-creating gives the same few findings at every test.
    std::lock_guard<std::mutex> guard(reportLock);
    const uint64_t cycle = g_cycle.load();
    if (cycle != reportCycle) {
      reportCycle = cycle;
      reported.clear();
    }
    if (!reported.insert(std::to_string(static_cast<int>(finding)) + text).second) return;
  }
  const char* name = eventName.c_str();
  switch (finding) {
    case Finding::Unusable:
      Log().LogCategory2(
          "AuthThreadEvent: the gate %s cannot be used, the dataset is paused until it can (it is "
          "tried again at every test of the gate): %s",
          name, text.c_str());
      break;
    case Finding::Replaced:
      Log().LogCategory2("AuthThreadEvent: the gate %s was replaced: %s", name, text.c_str());
      break;
    case Finding::Private:
      Log().LogCategory2(
          "AuthThreadEvent: the gate %s cannot be shared: %s; the dataset runs on a gate private "
          "to this process, which other processes cannot open or set, until the name can be used",
          name, text.c_str());
      break;
    case Finding::Shared:
      Log().LogCategory2("AuthThreadEvent: the gate %s is shared with other processes again (%s)",
                         name, text.c_str());
      break;
    case Finding::Setup:
      Log().LogCategory2("AuthThreadEvent: the gate %s: %s", name, text.c_str());
      break;
    case Finding::Rejoined:
      Log().LogCategory2("AuthThreadEvent: the gate %s was rejoined: %s", name, text.c_str());
      break;
  }
}

void AuthThreadEvent::BeginCycle() { g_cycle.fetch_add(1); }

void AuthThreadEvent::CloseAll() {
  Registry& registry = Gates();
  std::lock_guard<std::mutex> guard(registry.lock);
  for (auto& entry : registry.gates) {
    std::shared_ptr<SharedGate> gate = entry.second.lock();
    if (gate && gate->owner == Platform::CurrentProcessId()) gate->event.Close();
  }
}

std::shared_ptr<AuthThreadEvent::SharedGate> AuthThreadEvent::GateFor(const std::string& eventName,
                                                                      const std::string& dataPath) {
  Registry& registry = Gates();
  std::lock_guard<std::mutex> guard(registry.lock);
  auto& gates = registry.gates;
  for (auto it = gates.begin(); it != gates.end();) {
    it = it->second.expired() ? gates.erase(it) : std::next(it);
  }
  std::weak_ptr<SharedGate>& slot = gates[eventName];
  std::shared_ptr<SharedGate> gate = slot.lock();
  if (!gate || gate->owner != Platform::CurrentProcessId()) {
    gate = std::make_shared<SharedGate>(eventName, dataPath);
    slot = gate;
  }
  return gate;
}

AuthThreadEvent::AuthThreadEvent(const std::string& dataPath)
    : gate_(GateFor(EventName(dataPath), dataPath)), event_(&gate_->event) {}

AuthThreadEvent::~AuthThreadEvent() = default;

void AuthThreadEvent::Pause(int reason) {
  Log().LogCategory2("AuthThreadEvent::Pause, reason: %d", reason);
  gate_->pauseReason.store(reason);
  gate_->closedHere.store(true);
  event_->Reset();
}

void AuthThreadEvent::Resume() {
  Log().LogCategory2("AuthThreadEvent::Resume, reason=%d", gate_->pauseReason.load());
  gate_->closedHere.store(false);
  event_->Set();
}

uint32_t AuthThreadEvent::Wait(uint32_t timeoutMs) {
  if (IsOpen()) return kWaitObject0;
  Log().LogCategory2("AuthThreadEvent::Wait start");
  const auto result = event_->Wait(timeoutMs);
  Log().LogCategory2("AuthThreadEvent::Wait end");
  switch (result) {
    case Platform::NamedEvent::WaitResult::Signaled:
      return kWaitObject0;
    case Platform::NamedEvent::WaitResult::Timeout:
      return kWaitTimeout;
    default:
      return kWaitFailed;
  }
}

bool AuthThreadEvent::ShouldPause(int connectionCode, int httpStatus, int errorCode) {
  if (connectionCode == 12007 || connectionCode == 12029) return true;
  if (httpStatus == 401 || httpStatus == 403) return true;
  return std::find(std::begin(kPauseErrorCodes), std::end(kPauseErrorCodes), errorCode) !=
         std::end(kPauseErrorCodes);
}

bool AuthThreadEvent::PauseOnException(const KumuloClientLib::DiagnosesException& e) {
  const int status = e.GetHttpStatus();
  const int connection = e.GetConnectionCode();
  const int errorCode = e.GetErrorCode();
  // Once a stop is asked for, the service sends only its last short attempts (a report, a lock's
  // release), whose failure against a slow cloud says nothing lasting; a gate closed now would
  // skip the release and stay closed for the desktop product and the next start.
  const bool pause =
      !UtilsLib::ServiceStop::IsRequested() && ShouldPause(connection, status, errorCode);
  Log().LogCategory2(
      "AuthThreadEvent::PauseOnException, shouldPause=%s, statusCode=%d, connectionCode=%d, "
      "errorCode=%d",
      pause ? "true" : "false", status, connection, errorCode);
  // The reason is the service error code even when the connection code or status decided.
  if (pause) Pause(errorCode);
  return pause;
}

bool AuthThreadEvent::IsOpen() {
  const bool open = event_->Wait(0) == Platform::NamedEvent::WaitResult::Signaled;
  if (open) gate_->closedHere.store(false);
  gate_->JudgeTakeover();
  return open;
}

bool AuthThreadEvent::WaitUntilOpen(uint32_t timeoutMs) {
  return event_->Wait(timeoutMs) == Platform::NamedEvent::WaitResult::Signaled;
}

int AuthThreadEvent::GetPauseReason() const { return gate_->pauseReason.load(); }

bool AuthThreadEvent::IsValid() const { return event_->IsValid(); }

bool AuthThreadEvent::IsShared() const { return event_->IsShared(); }
