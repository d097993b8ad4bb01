#include "platform/base/log.hpp"

#include <atomic>

namespace platform::log {

namespace {
// Swapped rarely (start-up), read on every log call.
std::atomic<std::shared_ptr<Sink>>& sink_slot() {
  static std::atomic<std::shared_ptr<Sink>> slot;
  return slot;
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

void install(std::shared_ptr<Sink> sink) { sink_slot().store(std::move(sink)); }

bool enabled(Level level, std::string_view target) {
  auto s = sink_slot().load();
  return s && s->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  auto s = sink_slot().load();
  if (s && s->enabled(level, target)) s->write(level, target, message, fields);
}

}  // namespace platform::log
