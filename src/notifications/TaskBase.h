#pragma once

namespace ServerLib {

// A unit of work for the TaskPool. The pool owns a queued task, runs it once on one of its
// workers (without any pool lock held) and then deletes it.
class TaskBase {
 public:
  TaskBase() = default;
  virtual ~TaskBase() = default;
  TaskBase(const TaskBase&) = delete;
  TaskBase& operator=(const TaskBase&) = delete;

  virtual void Run() = 0;
};

}  // namespace ServerLib
