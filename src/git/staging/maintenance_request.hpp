#pragma once
// The staging maintenance worker's queue: "something may have changed for
// this repository". Requests come from any thread and never block for long;
// only staged views are queued, and the worker (worker.hpp) compacts them.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include "platform/async/notify.hpp"

namespace vesk::git::staging::worker {

struct QueueEntry {
  std::chrono::steady_clock::time_point due;
  std::chrono::steady_clock::duration retry_delay;  // the wait after the next failure
};

using QueueMap = std::map<std::filesystem::path, QueueEntry>;  // by canonical view path

inline constexpr std::chrono::seconds kFirstRetryDelay{1};
inline constexpr std::chrono::seconds kMaxRetryDelay{300};

// The process-wide queue, locked for as long as the handle lives.
class QueueHandle {
 public:
  QueueMap& map() { return *map_; }
  QueueMap* operator->() { return map_; }

 private:
  friend QueueHandle queue();
  QueueHandle(std::mutex& mu, QueueMap& map) : lock_(mu), map_(&map) {}
  std::unique_lock<std::mutex> lock_;
  QueueMap* map_;
};

QueueHandle queue();
// Woken (all waiters) whenever a request is queued.
platform::async::Notify& wake();

// Queues the view due now with the first retry delay, replacing an earlier
// entry, when it is staged and its path can be canonicalized; otherwise does
// nothing. Blocking only briefly (reads the view's alternates and record).
void request_maintenance(const std::filesystem::path& repository);

// Replaces what request_maintenance does (an empty function restores the
// queue): lets callers' tests see the requests they make.
using MaintenanceHandler = std::function<void(const std::filesystem::path& repository)>;
void set_maintenance_handler(MaintenanceHandler handler);

}  // namespace vesk::git::staging::worker
