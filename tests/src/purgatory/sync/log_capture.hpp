/*
 * Installs a sink in the platform logger for as long as the object lives and stores each entry as
 * one flat string, which tests read back as a copy or count by prefix.
 */
#pragma once
// Collects log lines ("<message> name=value ...") for the duration of a test.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/log.hpp"

namespace vesk::testing {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { platform::log::install(sink_); }
  // Installs null rather than the sink that was there before, so overlapping captures do not
  // restore one another.
  ~LogCapture() { platform::log::install(nullptr); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->mu);
    return sink_->lines;
  }
  std::size_t count(std::string_view message) const {
    // Counts over a copy taken under the lock; a longer message that merely begins with the text
    // counts too.
    auto all = lines();
    return std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.starts_with(message); });
  }

 private:
  struct Sink : platform::log::Sink {
    bool enabled(platform::log::Level, std::string_view) const override { return true; }
    void write(platform::log::Level, std::string_view, std::string_view message,
               std::span<const platform::log::Field> fields) override {
      std::string line(message);
      for (const auto& f : fields) line += " " + f.name + "=" + f.value;
      std::lock_guard lock(mu);
      lines.push_back(std::move(line));
    }
    mutable std::mutex mu;
    std::vector<std::string> lines;  // guarded by mu
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace vesk::testing
