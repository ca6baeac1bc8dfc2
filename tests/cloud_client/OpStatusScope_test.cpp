/*
 * Tests OpStatusScope against a StrictMock handler, so any handler call a test did not expect
 * fails it. A scope built with an operation kind announces that kind and then progress 0, and
 * calls nothing more when destroyed. A plain UtilsLib scope calls nothing at all. Transfer
 * progress reaches the handler only when its count is non-zero. Setters and getters are passed
 * through, except that a mode or stage list first resets its companion value.
 */
#include "cloud_client/OpStatusScope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace KumuloClientLib {
namespace {

using ::testing::InSequence;
using ::testing::Return;
using ::testing::ReturnRef;
using ::testing::StrictMock;

// Mocks the IOpStatusHandler methods so each test can list the exact calls it allows, with
// StrictMock turning any other call into a failure.
class MockHandler : public IOpStatusHandler {
 public:
  MOCK_METHOD(void, SetTitle, (const std::string&), (override));
  MOCK_METHOD(void, SetMessage, (const std::string&), (override));
  MOCK_METHOD(void, SetSubMessage, (const std::string&), (override));
  MOCK_METHOD(void, SetProgress, (int64_t), (override));
  MOCK_METHOD(int64_t, GetProgress, (), (override));
  MOCK_METHOD(void, SetTotal, (int64_t), (override));
  MOCK_METHOD(int64_t, GetTotal, (), (override));
  MOCK_METHOD(void, SetProgressMode, (int32_t), (override));
  MOCK_METHOD(void, SetStages, (std::vector<std::string>), (override));
  MOCK_METHOD(void, SetCurrentStage, (int32_t), (override));
  MOCK_METHOD(int32_t, GetCurrentStage, (), (override));
  MOCK_METHOD(const UtilsLib::OpStatus&, GetStatus, (), (override));
  MOCK_METHOD(int32_t, GetOperation, (), (override));
  MOCK_METHOD(void, SetOperation, (int32_t), (override));
  MOCK_METHOD(void, SetSuppressMask, (int32_t), (override));
  MOCK_METHOD(int32_t, GetSuppressMask, (), (override));
};

// The braces around the scope make its destructor run inside the test, so a call made on
// destruction would break the strict mock. InSequence requires SetOperation(9) to come before
// SetProgress(0).
TEST(OpStatusScopeTest, OperationScopeAnnouncesItsKindThenResetsProgressAndNothingMore) {
  auto handler = std::make_shared<StrictMock<MockHandler>>();
  {
    InSequence order;
    EXPECT_CALL(*handler, SetOperation(9));
    EXPECT_CALL(*handler, SetProgress(0));
  }
  { OpStatusScope scope(OperationGetVerbPayload, handler); }
  // A count of 1 means the scope holds no copy of the shared handler once it has been destroyed.
  EXPECT_EQ(handler.use_count(), 1) << "the scope released the handler";
}

// The strict mock has no expectations here, so this passes only if neither construction nor
// destruction of a plain scope calls the handler.
TEST(OpStatusScopeTest, PlainScopeCallsNothingOnConstructionOrDestruction) {
  auto handler = std::make_shared<StrictMock<MockHandler>>();
  { UtilsLib::OpStatusScope scope(handler); }
}

// OperationReleaseLock is announced as kind 12. The construction calls are verified and cleared
// first, so that the later Times(2) counts only progress calls.
TEST(OpStatusScopeTest, TransferProgressForwardsOnlyNonZeroCounts) {
  auto handler = std::make_shared<StrictMock<MockHandler>>();
  EXPECT_CALL(*handler, SetOperation(12));
  EXPECT_CALL(*handler, SetProgress(0));
  OpStatusScope scope(OperationReleaseLock, handler);
  ::testing::Mock::VerifyAndClearExpectations(handler.get());

  // (0, 0) forwards nothing, while (1, 4096) and the callback's (0, 4096) both forward 4096. The
  // second argument is the count that is forwarded, whatever the first argument is.
  EXPECT_CALL(*handler, SetProgress(4096)).Times(2);
  scope.OnTransferProgress(0, 0);
  scope.OnTransferProgress(1, 4096);
  scope.GetTransferProgressCallback()(0, 4096);
}

// Checks that SetProgressMode(2) is preceded by SetProgress(0) and SetStages by
// SetCurrentStage(0), in that order. Every other setter is forwarded unchanged, and the getters
// return whatever the handler returns.
TEST(OpStatusScopeTest, ModeAndStagesResetTheirCompanionFirstAndEverythingElseForwards) {
  auto handler = std::make_shared<StrictMock<MockHandler>>();
  UtilsLib::OpStatusScope scope(handler);
  const std::vector<std::string> stages = {"one", "two", "three"};
  UtilsLib::OpStatus status;
  status.title = "held";
  {
    InSequence order;
    EXPECT_CALL(*handler, SetProgress(0));
    EXPECT_CALL(*handler, SetProgressMode(2));
    EXPECT_CALL(*handler, SetCurrentStage(0));
    EXPECT_CALL(*handler, SetStages(stages));
    EXPECT_CALL(*handler, SetTitle("t"));
    EXPECT_CALL(*handler, SetMessage("m"));
    EXPECT_CALL(*handler, SetSubMessage("s"));
    EXPECT_CALL(*handler, SetTotal(77));
    EXPECT_CALL(*handler, SetCurrentStage(2));
  }
  EXPECT_CALL(*handler, GetProgress()).WillOnce(Return(5));
  EXPECT_CALL(*handler, GetTotal()).WillOnce(Return(77));
  EXPECT_CALL(*handler, GetCurrentStage()).WillOnce(Return(2));
  EXPECT_CALL(*handler, GetStatus()).WillOnce(ReturnRef(status));

  scope.SetProgressMode(2);
  scope.SetStages(stages);
  scope.SetTitle("t");
  scope.SetMessage("m");
  scope.SetSubMessage("s");
  scope.SetTotal(77);
  scope.SetCurrentStage(2);
  EXPECT_EQ(scope.GetProgress(), 5);
  EXPECT_EQ(scope.GetTotal(), 77);
  EXPECT_EQ(scope.GetCurrentStage(), 2);
  // Comparing addresses shows that GetStatus hands back the handler's own object, not a copy.
  EXPECT_EQ(&scope.GetStatus(), &status);
}

}  // namespace
}  // namespace KumuloClientLib
