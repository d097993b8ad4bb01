/*
 * Hands the logger a sink that turns each event into an entry and appends it to a list under a
 * mutex. The query methods copy that list under the same mutex and search the copy, so each sees a
 * snapshot and logging can go on meanwhile. Only taking the messages empties the list.
 */
#pragma once
// Collects what is logged while alive: each message with its fields.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/log.hpp"

namespace vesk::testing {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { platform::log::install(sink_); }
  // Installs null, not the sink that was there before, so captures must not overlap.
  ~LogCapture() { platform::log::install(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // "<message> name=value ..." for each event.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto& e : entries()) out.push_back(e.line);
    return out;
  }
  // "<LEVEL> <message> name=value ..." lines that start with prefix.
  std::vector<std::string> matching(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& e : entries()) {
      std::string leveled = e.level + " " + e.line;
      if (leveled.starts_with(prefix)) out.push_back(std::move(leveled));
    }
    return out;
  }
  // Lines that start with `message`.
  std::size_t count(std::string_view message) const {
    auto all = lines();
    // A prefix test on message plus fields: "saved" also counts "saved id=7" and "savedall".
    return std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.starts_with(message); });
  }
  // The message texts alone.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (auto& e : entries()) out.push_back(e.message);
    return out;
  }
  bool has_message(std::string_view message) const {
    auto all = messages();
    // Matches the whole message text without its fields, unlike the prefix tests above.
    return std::find(all.begin(), all.end(), message) != all.end();
  }
  // The message texts so far; later calls see only what came after.
  std::vector<std::string> take_messages() {
    std::vector<Entry> taken;
    {
      std::lock_guard lock(sink_->mu);
      // Reads and empties under one lock, so an event logged meanwhile is neither lost nor
      // returned twice.
      taken = std::exchange(sink_->entries, {});
    }
    std::vector<std::string> out;
    for (auto& e : taken) out.push_back(std::move(e.message));
    return out;
  }

 private:
  struct Entry {
    std::string level;
    std::string message;
    std::string line;
  };
  struct Sink : platform::log::Sink {
    // Accepts every level, so tests can look for debug events too.
    bool enabled(platform::log::Level, std::string_view) const override { return true; }
    void write(platform::log::Level level, std::string_view, std::string_view message,
               std::span<const platform::log::Field> fields) override {
      Entry e{std::string(platform::log::level_name(level)), std::string(message), std::string(message)};
      // Message "saved" with field id of 7 gives "saved id=7"; built before locking to keep the
      // lock short.
      for (const auto& f : fields) e.line += " " + f.name + "=" + f.value;
      std::lock_guard lock(mu);
      entries.push_back(std::move(e));
    }
    mutable std::mutex mu;
    std::vector<Entry> entries;  // guarded by mu
  };
  std::vector<Entry> entries() const {
    std::lock_guard lock(sink_->mu);
    return sink_->entries;
  }
  std::shared_ptr<Sink> sink_;
};

}  // namespace vesk::testing
