#include "notifications/OpStatusHandlerFactory.h"

#include <utility>

#include "foundation/ScopedLock.h"
#include "foundation/Thread.h"

namespace ServerLib {
namespace {

// Makes the factory during static initialisation, before the service's entry point runs.
const bool gFactoryMade = static_cast<bool>(OpStatusHandlerFactory::Instance());

}  // namespace

std::shared_ptr<OpStatusHandlerFactory> OpStatusHandlerFactory::Instance() {
  // A function-local static, so that use from another file's static initialisation is safe too.
  static const std::shared_ptr<OpStatusHandlerFactory> factory =
      std::make_shared<OpStatusHandlerFactory>();
  return factory;
}

OpStatusHandlerFactory::OpStatusHandlerFactory(ConnectionOpStatusHandler::NotifyFn notify)
    : notify_(std::move(notify)) {}

std::shared_ptr<KumuloClientLib::IOpStatusHandler> OpStatusHandlerFactory::GetOpStatusHandler() {
  const uint32_t threadId = UtilsLib::CurrentThreadId();
  const auto key = static_cast<int32_t>(threadId);
  UtilsLib::ScopedLock guard(lock_);
  auto found = handlers_.find(key);
  if (found != handlers_.end()) return found->second;
  auto handler = std::make_shared<ConnectionOpStatusHandler>(threadId, notify_);
  handlers_.emplace(key, handler);
  return handler;
}

size_t OpStatusHandlerFactory::HandlerCount() const {
  UtilsLib::ScopedLock guard(lock_);
  return handlers_.size();
}

}  // namespace ServerLib
