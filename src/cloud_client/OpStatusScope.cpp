/*
 * Two status scopes. The UtilsLib one passes every call to its handler, resetting progress before
 * a new mode and the current stage before a new stage list. The KumuloClientLib one also names the
 * operation kind on construction and turns transfer byte counts into progress.
 */
#include "cloud_client/OpStatusScope.h"

#include <utility>

namespace UtilsLib {

OpStatusScope::OpStatusScope(std::shared_ptr<IOpStatusHandler> handler)
    : handler_(std::move(handler)) {}

OpStatusScope::~OpStatusScope() = default;

void OpStatusScope::SetTitle(const std::string& title) { handler_->SetTitle(title); }
void OpStatusScope::SetMessage(const std::string& message) { handler_->SetMessage(message); }
void OpStatusScope::SetSubMessage(const std::string& subMessage) {
  handler_->SetSubMessage(subMessage);
}
void OpStatusScope::SetProgress(int64_t progress) { handler_->SetProgress(progress); }
int64_t OpStatusScope::GetProgress() { return handler_->GetProgress(); }
void OpStatusScope::SetTotal(int64_t total) { handler_->SetTotal(total); }
int64_t OpStatusScope::GetTotal() { return handler_->GetTotal(); }

void OpStatusScope::SetProgressMode(int32_t mode) {
  // Progress is zeroed before the mode changes, so the handler never shows a count from the old
  // mode under the new one.
  handler_->SetProgress(0);
  handler_->SetProgressMode(mode);
}

void OpStatusScope::SetStages(std::vector<std::string> stages) {
  // The stage is reset first so it never points past a shorter new list. For example, stage 3
  // would be out of range for a new two-stage list.
  handler_->SetCurrentStage(0);
  handler_->SetStages(stages);
}

void OpStatusScope::SetCurrentStage(int32_t stage) { handler_->SetCurrentStage(stage); }
int32_t OpStatusScope::GetCurrentStage() { return handler_->GetCurrentStage(); }
const OpStatus& OpStatusScope::GetStatus() { return handler_->GetStatus(); }

}  // namespace UtilsLib

namespace KumuloClientLib {

OpStatusScope::OpStatusScope(int32_t operation,
                             std::shared_ptr<KumuloClientLib::IOpStatusHandler> handler)
    : UtilsLib::OpStatusScope(handler), handler_(std::move(handler)) {
  handler_->SetOperation(operation);
  // The lambda captures this. A copy of the callback kept after the scope is destroyed would call
  // a destroyed object.
  progressCallback_ = [this](int direction, uint64_t bytes) {
    OnTransferProgress(direction, bytes);
  };
  SetProgress(0);
}

OpStatusScope::~OpStatusScope() = default;

void OpStatusScope::OnTransferProgress(int /*direction*/, uint64_t bytes) {
  // For example, a report of 4096 bytes sets progress to 4096, while a report of 0 leaves the last
  // value.
  if (bytes != 0) SetProgress(static_cast<int64_t>(bytes));
}

}  // namespace KumuloClientLib
