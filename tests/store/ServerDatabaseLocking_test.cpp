// Label: threaded
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "foundation/ServiceStop.h"
#include "store/SQLiteDB.h"
#include "store/ServerDatabase.h"
#include "store/VerbBatch.h"
#include "support/StoreHome.h"
#include "support/StoreSchema.h"

namespace DatabaseLib {
namespace {

// Another connection holds the write lock while the store adds a verb: the insert waits for it
// and lands exactly once when the lock goes.
TEST(ServerDatabaseLockingTest, InsertWaitsForAnotherConnectionsWriteLock) {
  TestSupport::StoreHome home;
  ServerDatabase store;
  SQLiteDB holder(0);
  ASSERT_EQ(0, holder.EnsureOpen(home.DatabasePath()));
  ASSERT_EQ(0, holder.ExecuteStatement("BEGIN EXCLUSIVE;"));

  std::atomic<bool> done{false};
  std::thread writer([&] {
    store.AddPendingVerb("text", "v1", "ds");
    done = true;
  });
  // The lock is held well past a short busy time-out; the store must still be waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  ASSERT_EQ(0, holder.ExecuteStatement("COMMIT;"));
  writer.join();

  EXPECT_EQ(1, TestSupport::QueryInt(home.DatabasePath(), "SELECT COUNT(*) FROM VerbsPending"));
  EXPECT_EQ(1, TestSupport::QueryInt(home.DatabasePath(), "SELECT id FROM VerbsPending"));
}

// Threads sharing one store never give two rows the same id.
TEST(ServerDatabaseLockingTest, ConcurrentInsertsGetDistinctIds) {
  TestSupport::StoreHome home;
  ServerDatabase store;
  constexpr int kThreads = 4;
  constexpr int kVerbsEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kVerbsEach; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        if (i % 3 == 0) {
          store.AddFailedVerb(id, "ds");
        } else {
          store.AddPendingVerb("t", id, "ds");
        }
        if (i % 5 == 0) store.MoveVerbToProcessed(id, "ds");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  const std::string db = home.DatabasePath();
  const int64_t added = kThreads * kVerbsEach;
  const int64_t moved = kThreads * 3;
  EXPECT_EQ(added - moved, TestSupport::QueryInt(db, "SELECT COUNT(*) FROM VerbsPending"));
  EXPECT_EQ(added - moved,
            TestSupport::QueryInt(db, "SELECT COUNT(DISTINCT id) FROM VerbsPending"));
  EXPECT_EQ(moved, TestSupport::QueryInt(db, "SELECT COUNT(DISTINCT id) FROM VerbsProcessed"));
  EXPECT_EQ(moved, TestSupport::QueryInt(db, "SELECT MAX(id) FROM VerbsProcessed"));
}

class StopDuringLockWaitTest : public ::testing::Test {
 protected:
  void TearDown() override { UtilsLib::ServiceStop::ClearForTests(); }
};

// Another program holds the write lock for good; a stop asked for while a write waits for it ends
// the wait: the write fails at once, well within one busy time-out (let alone the retries), says
// why, and leaves the store's rows as they were.
TEST_F(StopDuringLockWaitTest, AWriteWaitingForAnotherProgramsLockEndsAtTheStop) {
  constexpr int kBusyTimeoutMs = 2000;
  struct Case {
    const char* name;
    std::function<StoreOutcome(ServerDatabase&)> write;
  };
  const Case cases[] = {
      {"move of an applied verb",
       [](ServerDatabase& store) { return store.MoveVerbToProcessed("v1", "ds"); }},
      {"payload batch", [](ServerDatabase& store) { return VerbBatch(store).Opened(); }},
      {"verb insert",
       [](ServerDatabase& store) { return store.AddPendingVerb("text", "v2", "ds"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UtilsLib::ServiceStop::ClearForTests();
    TestSupport::StoreHome home;
    ServerDatabase store(false, ServerDatabase::Timing{kBusyTimeoutMs, nullptr});
    ASSERT_TRUE(store.AddPendingVerb("text", "v1", "ds"));
    SQLiteDB holder(0);
    ASSERT_EQ(0, holder.EnsureOpen(home.DatabasePath()));
    ASSERT_EQ(0, holder.ExecuteStatement("BEGIN IMMEDIATE;"));

    std::thread stopper([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      UtilsLib::ServiceStop::Request();
    });
    const auto started = std::chrono::steady_clock::now();
    const StoreOutcome outcome = c.write(store);
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
    stopper.join();

    EXPECT_FALSE(outcome);
    EXPECT_EQ(SQLITE_BUSY, outcome.Code());
    EXPECT_NE(std::string::npos, outcome.Describe().find("the service is stopping"))
        << outcome.Describe();
    EXPECT_GE(tookMs, 150);
    EXPECT_LT(tookMs, kBusyTimeoutMs / 2);
    ASSERT_EQ(0, holder.ExecuteStatement("ROLLBACK;"));
    EXPECT_EQ(1, TestSupport::QueryInt(home.DatabasePath(), "SELECT COUNT(*) FROM VerbsPending"));
    EXPECT_EQ(0, TestSupport::QueryInt(home.DatabasePath(), "SELECT COUNT(*) FROM VerbsProcessed"));
  }
}

}  // namespace
}  // namespace DatabaseLib
