// Test support: observing the session tasks at their test points.
//
//   TestPoints points;                    // declared before the gateway
//   HarnessOptions o; o.testHook = points.hook();
//   ...
//   ASSERT_TRUE(points.waitFor(TestPoint::kReaderReading));  // the reader is about to read
//
// The hook only counts; it never holds a task. Thread-safe: the gateway's
// tasks call the hook while the test waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "fix/session/engine.h"

namespace fix::testing {

class TestPoints {
 public:
  std::function<void(TestPoint, const Connection&)> hook() {
    return [this](TestPoint p, const Connection&) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++reached_[p];
      }
      changed_.notify_all();
    };
  }
  // Waits until `point` has been reached `count` times in all; false after
  // `timeout`.
  bool waitFor(TestPoint point, int count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return reached_[point] >= count; });
  }
  int count(TestPoint point) {
    std::lock_guard<std::mutex> lock(mu_);
    return reached_[point];
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<TestPoint, int> reached_;  // guarded by mu_
};

}  // namespace fix::testing
