#include "src/logging/output.hpp"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "platform/base/log_targets.hpp"

namespace vesk::logging {

namespace log = platform::log;

bool is_routine_disconnect_message(std::string_view message) {
  return message.find(log::kRoutineDisconnectPrefix) != std::string_view::npos &&
         message.find(log::kRoutineDisconnectReset) != std::string_view::npos;
}

bool SuppressRoutineDisconnects::event_enabled(std::string_view target, std::string_view message) {
  if (target != log::kRelayServerConnectionTarget) return true;
  return !is_routine_disconnect_message(message);
}

std::string rfc3339_now() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

namespace {

std::string escaped(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(ch) < 0x20) out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(ch));
        else out += ch;
    }
  }
  return out + "\"";
}

std::string_view level_colour(log::Level level) {
  switch (level) {
    case log::Level::Error: return "\x1b[31m";
    case log::Level::Warn: return "\x1b[33m";
    case log::Level::Info: return "\x1b[32m";
    case log::Level::Debug: return "\x1b[34m";
    case log::Level::Trace: return "\x1b[35m";
  }
  return "";
}

}  // namespace

std::string RelayDiagnosticFields::format(std::string_view target, std::span<const log::Field> fields, bool colour) {
  std::string out;
  bool redact = target == log::kRelayPoolRelayTarget;
  for (const auto& f : fields) {
    out += ' ';
    if (colour) out += fmt::format("\x1b[3m{}\x1b[0m=", f.name);
    else out += f.name + "=";
    if (f.name == "msg" && redact) out += escaped(kRelayPayloadPlaceholder);
    else if (f.quoted) out += escaped(f.value);
    else out += f.value;
  }
  return out;
}

std::string format_line(log::Level level, std::string_view target, std::string_view message,
                        std::span<const log::Field> fields, bool colour, std::string_view timestamp) {
  std::string line;
  if (colour) line += fmt::format("\x1b[2m{}\x1b[0m ", timestamp);
  else line += fmt::format("{} ", timestamp);
  auto name = log::level_name(level);
  if (colour) line += fmt::format("{}{:>5}\x1b[0m ", level_colour(level), name);
  else line += fmt::format("{:>5} ", name);
  if (colour) line += fmt::format("\x1b[2m{}:\x1b[0m ", target);
  else line += fmt::format("{}: ", target);
  line += message;
  line += RelayDiagnosticFields::format(target, fields, colour);
  line += '\n';
  return line;
}

LogOutput::LogOutput(LogFilter filter, bool colour, Writer writer)
    : filter_(std::move(filter)), colour_(colour), writer_(std::move(writer)) {}

bool LogOutput::enabled(log::Level level, std::string_view target) const { return filter_.enabled(level, target); }

void LogOutput::write(log::Level level, std::string_view target, std::string_view message,
                      std::span<const log::Field> fields) {
  if (!SuppressRoutineDisconnects::event_enabled(target, message)) return;
  writer_(format_line(level, target, message, fields, colour_, rfc3339_now()));
}

}  // namespace vesk::logging
