#pragma once
// Progress of a long pass over a known number of items (a start-up pass, a
// maintenance command): a line at most every five seconds while it runs,
// such as "Git storage-integrity startup pass: 1,200 of 5,000 families", and
// how long it took for its completion line. A quick pass reports nothing. A
// tracker belongs to the one task that runs the pass.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/log.hpp"

namespace vesk::progress {

using Clock = std::function<std::chrono::steady_clock::time_point()>;  // empty: the steady clock
using Report = std::function<void(const std::string& line)>;

inline constexpr std::chrono::seconds kInterval{5};

class Tracker {
 public:
  // `what` names the pass, `unit` its items ("repositories").
  Tracker(std::string what, std::uint64_t total, std::string unit, Report report, Clock clock = {});

  // `n` more items are done; reports when the last report (or the start) is
  // at least kInterval ago and items remain.
  void advance(std::uint64_t n = 1);

  // Counts one item done when it goes out of scope, for a loop body that
  // ends in several places.
  class Step {
   public:
    explicit Step(Tracker& t) : t_(&t) {}
    ~Step() { t_->advance(); }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

   private:
    Tracker* t_;
  };
  [[nodiscard]] Step step() { return Step(*this); }

  std::uint64_t done() const { return done_; }
  std::chrono::steady_clock::duration elapsed() const;
  // duration_secs=12.3, for the pass's completion line in the log.
  platform::log::Field elapsed_field() const;

 private:
  std::chrono::steady_clock::time_point now() const;

  std::string what_;
  std::uint64_t total_;
  std::string unit_;
  Report report_;
  Clock clock_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point last_;
  std::uint64_t done_ = 0;
};

// A tracker whose lines go to the log at info under `target`.
Tracker logged(std::string_view target, std::string what, std::uint64_t total, std::string unit);

// 5000 as "5,000".
std::string grouped(std::uint64_t n);

// "12.3s" and duration_secs=12.3, for the completion line of work timed
// without a tracker.
std::string duration_text(std::chrono::steady_clock::duration elapsed);
platform::log::Field duration_field(std::chrono::steady_clock::duration elapsed);

}  // namespace vesk::progress
