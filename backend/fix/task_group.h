// The background tasks of a gateway.
//
// spawn() starts a task on its own thread and keeps it joinable; stopAndJoin()
// requests stop on every task's std::stop_token and joins them all, after
// which spawn() refuses new tasks. Finished tasks are reaped on later spawns,
// so a long-lived gateway does not accumulate dead threads.
//
// Lock: mu_ guards the task list and the stopping flag; it is a leaf lock and
// is never held while a task runs or is joined.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <stop_token>
#include <thread>
#include <utility>

#include "fix/sync.h"

namespace fix {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { stopAndJoin(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The token every task sees; stop is requested by stopAndJoin().
  std::stop_token token() const { return source_.get_token(); }
  bool stopping() const { return source_.stop_requested(); }

  // Starts fn(token) on a new thread. Returns false (and runs nothing) once
  // stopAndJoin() has begun.
  bool spawn(std::function<void(std::stop_token)> fn) EXCLUDES(mu_) {
    std::list<Task> finished;
    MutexLock lock(&mu_);
    if (source_.stop_requested()) return false;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load(std::memory_order_acquire)) {
        auto next = std::next(it);
        finished.splice(finished.end(), tasks_, it);
        it = next;
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::jthread([fn = std::move(fn), done, tok = source_.get_token()] {
                            fn(tok);
                            done->store(true, std::memory_order_release);
                          }),
                          done});
    // `finished` threads are joined when it goes out of scope, after mu_ is
    // released (they have already returned, so this does not wait).
    return true;
  }

  // Requests stop without waiting; stopAndJoin() then joins.
  void stopAndJoinBegin() { source_.request_stop(); }

  // Requests stop and joins every task, including tasks spawned by tasks
  // while this runs. Must not be called from one of the group's own tasks.
  void stopAndJoin() EXCLUDES(mu_) {
    source_.request_stop();
    for (;;) {
      std::list<Task> all;
      {
        MutexLock lock(&mu_);
        all.swap(tasks_);
      }
      if (all.empty()) return;
      for (Task& t : all) {
        if (t.thread.joinable()) t.thread.join();
      }
    }
  }

  // Number of tasks not yet finished (for tests).
  size_t running() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    size_t n = 0;
    for (const Task& t : tasks_) n += t.done->load(std::memory_order_acquire) ? 0 : 1;
    return n;
  }

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::stop_source source_;
  Mutex mu_;
  std::list<Task> tasks_ GUARDED_BY(mu_);
};

}  // namespace fix
