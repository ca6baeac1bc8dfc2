#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "cloud_client/IOpStatusHandler.h"
#include "cloud_client/IOpStatusHandlerProvider.h"
#include "foundation/CriticalSection.h"
#include "notifications/ConnectionOpStatusHandler.h"

namespace ServerLib {

// The provider of operation-status handlers that the cloud client is given: one
// ConnectionOpStatusHandler per thread, created on that thread's first request and kept (and
// reused by a later thread with the same identifier) until the factory goes.
// Thread safety: GetOpStatusHandler may be called from any thread; the map is guarded by the
// factory lock, which is also held while a new handler is constructed (its first notifications
// take the logger's and the notification manager's locks inside it).
class OpStatusHandlerFactory final : public KumuloClientLib::IOpStatusHandlerProvider {
 public:
  // The process-wide factory (shared ownership). Created during static initialisation.
  static std::shared_ptr<OpStatusHandlerFactory> Instance();

  // `notify` is handed to every handler this factory makes; empty = the process-wide
  // notification manager (the factory returned by Instance uses that).
  explicit OpStatusHandlerFactory(ConnectionOpStatusHandler::NotifyFn notify = nullptr);
  ~OpStatusHandlerFactory() = default;
  OpStatusHandlerFactory(const OpStatusHandlerFactory&) = delete;
  OpStatusHandlerFactory& operator=(const OpStatusHandlerFactory&) = delete;

  // The calling thread's handler, created on first use; never empty.
  std::shared_ptr<KumuloClientLib::IOpStatusHandler> GetOpStatusHandler() override;

  // Number of handlers kept (one per thread identifier seen).
  size_t HandlerCount() const;

 private:
  mutable UtilsLib::CriticalSection lock_;
  // Keys compare as signed 32-bit thread identifiers.
  std::map<int32_t, std::shared_ptr<ConnectionOpStatusHandler>> handlers_;
  ConnectionOpStatusHandler::NotifyFn notify_;
};

}  // namespace ServerLib
