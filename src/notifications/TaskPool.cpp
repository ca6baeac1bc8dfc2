#include "notifications/TaskPool.h"

#include <algorithm>
#include <utility>

namespace ServerLib {

TaskPool::TaskPool(size_t workerCount) {
  const size_t count = std::max<size_t>(workerCount, 1);
  workers_.reserve(count);
  for (size_t i = 0; i < count; ++i) workers_.emplace_back([this] { WorkerLoop(); });
}

TaskPool::~TaskPool() { Stop(); }

void TaskPool::Queue(std::unique_ptr<TaskBase> task) {
  if (!task) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopped_) return;  // the task is deleted here, unrun
    queue_.push_front(std::move(task));
  }
  taskQueued_.notify_one();
}

void TaskPool::Stop() {
  std::deque<std::unique_ptr<TaskBase>> dropped;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopped_ = true;
    dropped.swap(queue_);
  }
  taskQueued_.notify_all();
  for (std::thread& worker : workers_) {
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
  }
  // `dropped` goes here, outside the lock.
}

size_t TaskPool::QueuedCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return queue_.size();
}

void TaskPool::WorkerLoop() {
  for (;;) {
    std::unique_ptr<TaskBase> task;
    {
      std::unique_lock<std::mutex> guard(lock_);
      taskQueued_.wait(guard, [this] { return stopped_ || !queue_.empty(); });
      if (stopped_) return;
      task = std::move(queue_.back());
      queue_.pop_back();
    }
    task->Run();
  }
}

}  // namespace ServerLib
