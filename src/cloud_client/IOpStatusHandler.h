#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cloud_client/OpStatus.h"

namespace UtilsLib {

// Receiver of one thread's operation status (title, messages, progress, stages).
// Implementations are owned by shared pointers of their own type and never deleted through this
// interface. A handler is used by the one thread it belongs to; it needs no lock for that.
class IOpStatusHandler {
 public:
  virtual void SetTitle(const std::string& title) = 0;
  virtual void SetMessage(const std::string& message) = 0;
  virtual void SetSubMessage(const std::string& subMessage) = 0;
  virtual void SetProgress(int64_t progress) = 0;
  virtual int64_t GetProgress() = 0;
  virtual void SetTotal(int64_t total) = 0;
  virtual int64_t GetTotal() = 0;
  virtual void SetProgressMode(int32_t mode) = 0;
  virtual void SetStages(std::vector<std::string> stages) = 0;
  virtual void SetCurrentStage(int32_t stage) = 0;
  virtual int32_t GetCurrentStage() = 0;
  virtual const OpStatus& GetStatus() = 0;

 protected:
  ~IOpStatusHandler() = default;
};

}  // namespace UtilsLib

namespace KumuloClientLib {

// Operation kinds that the cloud operations announce with SetOperation.
enum OperationKind : int32_t {
  OperationNone = 0,
  OperationGetVerbPayload = 9,
  OperationAcquireLock = 10,
  OperationRefreshLock = 11,
  OperationReleaseLock = 12,
  OperationGetDataset = 13,
  OperationClient = 14,  // registering and fetching a client
};

// A status handler that also knows which cloud operation runs and which changes it suppresses.
class IOpStatusHandler : public UtilsLib::IOpStatusHandler {
 public:
  virtual int32_t GetOperation() = 0;
  virtual void SetOperation(int32_t operation) = 0;
  virtual void SetSuppressMask(int32_t mask) = 0;
  virtual int32_t GetSuppressMask() = 0;

 protected:
  ~IOpStatusHandler() = default;
};

}  // namespace KumuloClientLib
