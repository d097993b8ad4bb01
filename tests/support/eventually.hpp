#pragma once
// Waits, in a test's own thread, until a condition holds: a loaded machine
// then only makes a test slower, not red.
#include <chrono>
#include <thread>

namespace vesk::testing {

inline constexpr std::chrono::seconds kGenerousWait{60};

// Polls `done` every `every` until it holds or `within` has passed; whether
// it held. It is asked once more after the last wait.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds within = kGenerousWait,
                std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace vesk::testing
