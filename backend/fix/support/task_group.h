// The background tasks of a gateway.
//
// spawn() starts a task on its own thread and keeps it joinable; stopAndJoin()
// requests stop on every task's std::stop_token and joins them all, after
// which spawn() refuses new tasks. Finished tasks are reaped on later spawns,
// so a long-lived gateway does not accumulate dead threads. A thread that the
// system cannot create makes spawn() return an error instead of throwing.
// Each task's thread carries the task's name (seen in ps, top and debuggers).
//
// Lock: mu_ guards the task list and the stopping flag; it is a leaf lock and
// is never held while a task runs or is joined.
#pragma once

#include <pthread.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "fix/error.h"
#include "fix/support/sync.h"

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

  // Starts fn(token) on a new thread named `name` (at most 15 bytes are
  // shown). Errors: "gateway is shut down" once stopAndJoin() has begun (fn
  // does not run), "could not start the <name> task: <reason>" when the
  // system refuses a thread.
  Error spawn(std::string_view name, std::function<void(std::stop_token)> fn) EXCLUDES(mu_) {
    std::list<Task> finished;
    MutexLock lock(&mu_);
    if (source_.stop_requested()) return Error::New("gateway is shut down");
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load(std::memory_order_acquire)) {
        auto next = std::next(it);
        finished.splice(finished.end(), tasks_, it);
        it = next;
      } else {
        ++it;
      }
    }
    if (handover_) {
      // Handed over whole; the driver runs it on its own thread.
      handover_(name, std::move(fn), source_.get_token());
      return Error();
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      if (failSpawn_ && failSpawn_(name))
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      std::jthread thread(
          [fn = std::move(fn), done, tok = source_.get_token(), label = std::string(name.substr(0, 15))] {
            ::pthread_setname_np(::pthread_self(), label.c_str());
            fn(tok);
            done->store(true, std::memory_order_release);
          });
      tasks_.push_back(Task{std::move(thread), done});
    } catch (const std::system_error& e) {
      return Error::Format("could not start the {} task: {}", name, e.what());
    }
    // `finished` threads are joined when it goes out of scope, after mu_ is
    // released (they have already returned, so this does not wait).
    return Error();
  }

  // Test seam: while set, a spawn whose name makes `fail` return true fails
  // as if the system had refused the thread.
  void setSpawnFailureForTest(std::function<bool(std::string_view name)> fail) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    failSpawn_ = std::move(fail);
  }

  // Test seam for single-threaded drivers (the fuzzers): while set, spawn()
  // starts no thread but hands each task, with the group's token, to `hand`,
  // whose caller runs it later on a thread of its own choosing. Such tasks are
  // neither counted by running() nor joined by stopAndJoin(). `hand` is
  // called under the group's lock and must not spawn.
  using Handover =
      std::function<void(std::string_view name, std::function<void(std::stop_token)> fn, std::stop_token token)>;
  void setHandoverForTest(Handover hand) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    handover_ = std::move(hand);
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
  std::function<bool(std::string_view)> failSpawn_ GUARDED_BY(mu_);
  Handover handover_ GUARDED_BY(mu_);
};

}  // namespace fix
