/*
 * Runs queued tasks on a fixed set of threads that share one mutex-guarded deque and one condition
 * variable. Queue pushes at the front and wakes one worker; each worker waits until the pool stops
 * or a task is present, takes the back entry and runs it outside the lock. Stop sets the flag,
 * empties the queue, wakes every worker and joins them; the constructor calls it when a thread
 * cannot be started, and the destructor calls it too.
 */
#include "notifications/TaskPool.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "foundation/Logger.h"

namespace ServerLib {

TaskPool::TaskPool(size_t workerCount, const ThreadStarter& starter) {
  // A count of 0 still starts one worker.
  const size_t count = std::max<size_t>(workerCount, 1);
  try {
    workers_.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      std::function<void()> body = [this] { WorkerLoop(); };
      // Without a starter, a plain std::thread runs the loop.
      workers_.push_back(starter ? starter(std::move(body)) : std::thread(std::move(body)));
    }
  } catch (const std::exception& e) {
    LoggingLib::Logger::Instance().Log(1, 1, "TaskPool: cannot start worker %d of %d: %s",
                                       static_cast<int>(workers_.size() + 1),
                                       static_cast<int>(count), e.what());
    // A joinable std::thread must not be destroyed: end and join the workers started so far.
    Stop();
    throw;
  }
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
    // A worker that calls Stop skips itself, as joining its own thread throws std::system_error.
    // On a second Stop the joined threads are no longer joinable, so nothing is joined twice.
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
      // Checked before the queue: once stopped a worker leaves at once, and the queue was already
      // emptied by Stop.
      if (stopped_) return;
      // The back holds the oldest task, since Queue pushes at the front.
      task = std::move(queue_.back());
      queue_.pop_back();
    }
    RunOne(std::move(task));
  }
}

void TaskPool::RunOne(std::unique_ptr<TaskBase> task) {
  // A failing task costs only itself: the worker stays for the next one.
  try {
    task->Run();
  } catch (const std::exception& e) {
    LoggingLib::Logger::Instance().Log(1, 1, "TaskPool: a task failed: %s", e.what());
  } catch (...) {
    LoggingLib::Logger::Instance().Log(1, 1, "TaskPool: a task failed with an unknown exception");
  }
}

}  // namespace ServerLib
