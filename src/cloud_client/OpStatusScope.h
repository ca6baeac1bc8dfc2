#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloud_client/IOpStatusHandler.h"

namespace UtilsLib {

// Holds a status handler for the duration of one operation and forwards every call to it.
// SetProgressMode first resets the handler's progress to 0; SetStages first resets its current
// stage to 0. Construction and destruction call nothing on the handler. Exceptions from the
// handler pass through. Used only by the thread that made it. The handler must not be null.
class OpStatusScope : public IOpStatusHandler {
 public:
  explicit OpStatusScope(std::shared_ptr<IOpStatusHandler> handler);
  ~OpStatusScope();
  OpStatusScope(const OpStatusScope&) = delete;
  OpStatusScope& operator=(const OpStatusScope&) = delete;

  void SetTitle(const std::string& title) override;
  void SetMessage(const std::string& message) override;
  void SetSubMessage(const std::string& subMessage) override;
  void SetProgress(int64_t progress) override;
  int64_t GetProgress() override;
  void SetTotal(int64_t total) override;
  int64_t GetTotal() override;
  void SetProgressMode(int32_t mode) override;
  void SetStages(std::vector<std::string> stages) override;
  void SetCurrentStage(int32_t stage) override;
  int32_t GetCurrentStage() override;
  const OpStatus& GetStatus() override;

 private:
  std::shared_ptr<IOpStatusHandler> handler_;
};

}  // namespace UtilsLib

namespace KumuloClientLib {

// The scope of one cloud operation: on construction tells the handler the operation kind
// (SetOperation) and then resets its progress (SetProgress 0); nothing else, and nothing on
// destruction. Carries a transfer-progress callback that forwards non-zero byte counts as progress.
class OpStatusScope : public UtilsLib::OpStatusScope {
 public:
  // direction: the HTTP library's message direction (0 upload, 1 download); not looked at.
  using TransferProgressCallback = std::function<void(int direction, uint64_t bytes)>;

  // (Inside this class the unqualified name would be the base's UtilsLib::IOpStatusHandler.)
  OpStatusScope(int32_t operation, std::shared_ptr<KumuloClientLib::IOpStatusHandler> handler);
  ~OpStatusScope();

  // Byte count 0 does nothing; otherwise SetProgress(bytes).
  void OnTransferProgress(int direction, uint64_t bytes);
  const TransferProgressCallback& GetTransferProgressCallback() const { return progressCallback_; }

 private:
  TransferProgressCallback progressCallback_;
  std::shared_ptr<KumuloClientLib::IOpStatusHandler> handler_;
};

}  // namespace KumuloClientLib
