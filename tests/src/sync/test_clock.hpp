#pragma once
// A monotonic clock the test moves by hand.
#include <chrono>
#include <memory>

#include "src/util/clock.hpp"

namespace vesk::sync::testing {

class ManualClock {
 public:
  ManualClock() : now_(std::make_shared<MonoTime>(std::chrono::steady_clock::now())) {}
  MonoClock fn() const {
    return [now = now_] { return *now; };
  }
  MonoTime now() const { return *now_; }
  void advance(std::chrono::steady_clock::duration d) { *now_ += d; }

 private:
  std::shared_ptr<MonoTime> now_;
};

}  // namespace vesk::sync::testing
