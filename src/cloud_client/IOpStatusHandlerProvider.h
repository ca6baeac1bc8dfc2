#pragma once

#include <memory>

#include "cloud_client/IOpStatusHandler.h"

namespace KumuloClientLib {

// Hands out the status handler of the calling thread. Must be safe to call from any thread and
// never returns an empty pointer. Owned through shared pointers of the concrete type.
class IOpStatusHandlerProvider {
 public:
  virtual std::shared_ptr<IOpStatusHandler> GetOpStatusHandler() = 0;

 protected:
  ~IOpStatusHandlerProvider() = default;
};

}  // namespace KumuloClientLib
