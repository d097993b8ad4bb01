/*
 * Swaps the process-wide log sink for one that stores each event as a line of text, and hands
 * tests copies of those lines. The destructor installs a null sink whatever was there before, so
 * two captures must not overlap in time.
 */
#pragma once
// Collects log events while alive: "LEVEL message name=value ...".
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/log.hpp"

namespace vesk::purgatory::testing {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { platform::log::install(sink_); }
  ~LogCapture() { platform::log::install(nullptr); }
  // A copy would share the sink, and the first of the two to be destroyed would uninstall it for
  // both.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    // The returned copy is made before the guard releases the mutex.
    std::lock_guard l(sink_->mu);
    return sink_->lines;
  }
  // Lines that start with the level and message given.
  std::vector<std::string> matching(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }

 private:
  struct Sink : platform::log::Sink {
    bool enabled(platform::log::Level, std::string_view) const override { return true; }
    void write(platform::log::Level level, std::string_view, std::string_view message,
               std::span<const platform::log::Field> fields) override {
      // Formatting happens before the lock is taken, so writers hold it just for the push.
      std::string line = std::string(platform::log::level_name(level)) + " " + std::string(message);
      for (const auto& f : fields) line += " " + f.name + "=" + f.value;
      std::lock_guard l(mu);
      lines.push_back(std::move(line));
    }
    mutable std::mutex mu;
    std::vector<std::string> lines;  // guarded by mu
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace vesk::purgatory::testing
