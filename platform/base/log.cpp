#include "platform/base/log.hpp"

#include <atomic>
#include <cstdint>

namespace platform::log {

namespace {
// Swapped rarely (start-up), read on every log call.
std::atomic<std::shared_ptr<Sink>>& sink_slot() {
  static std::atomic<std::shared_ptr<Sink>> slot;
  return slot;
}

// Bumped after every install. A load of the atomic shared_ptr takes a lock
// and a reference count in libstdc++, which showed in profiles of the hot
// paths (every debug-level check); each thread keeps its own copy instead
// and reloads only when an install happened.
std::atomic<std::uint64_t> installs{0};

Sink* current_sink() {
  thread_local std::uint64_t seen = ~std::uint64_t{0};
  thread_local std::shared_ptr<Sink> cached;
  const auto now = installs.load(std::memory_order_acquire);
  if (now != seen) {
    cached = sink_slot().load();
    seen = now;
  }
  return cached.get();
}
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

void install(std::shared_ptr<Sink> sink) {
  sink_slot().store(std::move(sink));
  installs.fetch_add(1, std::memory_order_release);
}

bool enabled(Level level, std::string_view target) {
  Sink* s = current_sink();
  return s && s->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  Sink* s = current_sink();
  if (s && s->enabled(level, target)) s->write(level, target, message, fields);
}

}  // namespace platform::log
