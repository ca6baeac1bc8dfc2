#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "notifications/TaskBase.h"

namespace ServerLib {

// A fixed pool of worker threads running queued tasks in the order they were queued (oldest
// first), up to one per worker at a time. Workers start with the pool; an idle worker waits
// without cost. A task that throws is logged and deleted, and its worker goes on with the next.
// Thread safety: Queue, QueuedCount and Stop may be called from any thread except a worker.
class TaskPool {
 public:
  // Starts a thread running `body` (tests replace it to make thread creation fail).
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

  // Starts `workerCount` workers (at least one). When a worker cannot be started, the workers
  // already running are stopped and joined and the failure (normally std::system_error) is
  // thrown; nothing is left running.
  explicit TaskPool(size_t workerCount, const ThreadStarter& starter = nullptr);
  // Stops the pool (see Stop).
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Hands `task` to the pool. After Stop the task is dropped without running.
  void Queue(std::unique_ptr<TaskBase> task);

  // Stops the workers and waits for them: a worker finishes the task it is running and takes no
  // other; tasks still queued are deleted without running. Idempotent.
  void Stop();

  size_t QueuedCount() const;
  size_t WorkerCount() const { return workers_.size(); }

 private:
  void WorkerLoop();
  // Runs and deletes one task; whatever it throws is logged.
  static void RunOne(std::unique_ptr<TaskBase> task);

  mutable std::mutex lock_;  // guards queue_ and stopped_
  std::condition_variable taskQueued_;
  // New tasks go to the front; workers take from the back (the oldest).
  std::deque<std::unique_ptr<TaskBase>> queue_;
  bool stopped_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace ServerLib
