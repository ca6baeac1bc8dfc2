#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cloud_client/IOpStatusHandler.h"
#include "cloud_client/IOpStatusHandlerProvider.h"
#include "cloud_client/ITokenProvider.h"

namespace TestSupport {

// A token provider for cloud-client tests: hands out `token` (or the queued tokens first, one per
// call), answers OnTokenRejected with `retryOnReject`, and records what it was asked. Thread-safe.
// Header-only: the test links the cloud client library already.
class StubTokenProvider : public KumuloClientLib::ITokenProvider {
 public:
  explicit StubTokenProvider(std::string token = "Bearer test-access-token",
                             bool retryOnReject = true)
      : token_(std::move(token)), retryOnReject_(retryOnReject) {}

  std::string GetToken() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++getTokenCalls_;
    if (throwOnGetToken_) throw std::runtime_error("sign-in failed");
    if (!queued_.empty()) {
      std::string next = queued_.front();
      queued_.pop_front();
      return next;
    }
    return token_;
  }
  std::string GetApplicationName() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return applicationName_;
  }
  bool OnTokenRejected(const std::string& token) override {
    std::lock_guard<std::mutex> lock(mutex_);
    rejected_.push_back(token);
    return retryOnReject_;
  }
  void Enable(bool) override {}
  void ClearUserInteractionRequired() override {}

  void QueueTokens(std::vector<std::string> tokens) {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_.assign(tokens.begin(), tokens.end());
  }
  void SetApplicationName(std::string name) {
    std::lock_guard<std::mutex> lock(mutex_);
    applicationName_ = std::move(name);
  }
  void SetThrowOnGetToken(bool value) {
    std::lock_guard<std::mutex> lock(mutex_);
    throwOnGetToken_ = value;
  }
  int GetTokenCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return getTokenCalls_;
  }
  std::vector<std::string> Rejected() {
    std::lock_guard<std::mutex> lock(mutex_);
    return rejected_;
  }

 private:
  std::mutex mutex_;
  std::string token_;
  bool retryOnReject_;
  std::string applicationName_ = "Ledger";
  bool throwOnGetToken_ = false;
  std::deque<std::string> queued_;
  int getTokenCalls_ = 0;
  std::vector<std::string> rejected_;
};

// A status handler that keeps the status and records the operation kinds and progress values it
// was given, in order. Meant for one thread.
class RecordingOpStatusHandler : public KumuloClientLib::IOpStatusHandler {
 public:
  void SetTitle(const std::string& title) override { status_.title = title; }
  void SetMessage(const std::string& message) override { status_.message = message; }
  void SetSubMessage(const std::string& subMessage) override { status_.subMessage = subMessage; }
  void SetProgress(int64_t progress) override {
    status_.progress = progress;
    calls.push_back("SetProgress " + std::to_string(progress));
  }
  int64_t GetProgress() override { return status_.progress; }
  void SetTotal(int64_t total) override { status_.total = total; }
  int64_t GetTotal() override { return status_.total; }
  void SetProgressMode(int32_t mode) override { status_.progressMode = mode; }
  void SetStages(std::vector<std::string> stages) override { status_.stages = std::move(stages); }
  void SetCurrentStage(int32_t stage) override { status_.currentStage = stage; }
  int32_t GetCurrentStage() override { return status_.currentStage; }
  const UtilsLib::OpStatus& GetStatus() override { return status_; }
  int32_t GetOperation() override { return operation_; }
  void SetOperation(int32_t operation) override {
    operation_ = operation;
    calls.push_back("SetOperation " + std::to_string(operation));
  }
  void SetSuppressMask(int32_t mask) override { suppressMask_ = mask; }
  int32_t GetSuppressMask() override { return suppressMask_; }

  std::vector<std::string> calls;  // "SetOperation <kind>" and "SetProgress <n>", in order

 private:
  UtilsLib::OpStatus status_;
  int32_t operation_ = 0;
  int32_t suppressMask_ = 0;
};

// Hands every thread the same RecordingOpStatusHandler.
class StubOpStatusHandlerProvider : public KumuloClientLib::IOpStatusHandlerProvider {
 public:
  std::shared_ptr<KumuloClientLib::IOpStatusHandler> GetOpStatusHandler() override {
    return handler;
  }
  std::shared_ptr<RecordingOpStatusHandler> handler = std::make_shared<RecordingOpStatusHandler>();
};

// A fresh status handler for every operation, so that no handler is shared between threads.
class PerCallStatusProvider : public KumuloClientLib::IOpStatusHandlerProvider {
 public:
  std::shared_ptr<KumuloClientLib::IOpStatusHandler> GetOpStatusHandler() override {
    return std::make_shared<RecordingOpStatusHandler>();
  }
};

}  // namespace TestSupport
