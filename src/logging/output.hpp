#pragma once
// The program's log output: one text line per event on standard output,
// behind the level-and-target filter, without the relay-server layer's
// routine disconnect noise and with relay payloads redacted.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/log.hpp"
#include "src/logging/filter.hpp"

namespace vesk::logging {

// The text the relay-server layer logs whenever a client drops its TCP
// connection without a WebSocket close handshake.
bool is_routine_disconnect_message(std::string_view message);

// Whether an event may be written at all (beside the level filter).
struct SuppressRoutineDisconnects {
  static bool event_enabled(std::string_view target, std::string_view message);
};

inline constexpr std::string_view kRelayPayloadPlaceholder = "[relay payload omitted]";

// Writes an event's fields as " name=value" each, text values quoted; the
// relay-pool client's `msg` field (whole relay messages) as the placeholder.
struct RelayDiagnosticFields {
  static std::string format(std::string_view target, std::span<const platform::log::Field> fields, bool colour);
};

// "2026-01-02T03:04:05.123456Z  INFO vesk_quorl::git: message name=value".
std::string format_line(platform::log::Level level, std::string_view target, std::string_view message,
                        std::span<const platform::log::Field> fields, bool colour, std::string_view timestamp);

std::string rfc3339_now();

class LogOutput : public platform::log::Sink {
 public:
  using Writer = std::function<void(std::string_view line)>;  // line includes the line end
  LogOutput(LogFilter filter, bool colour, Writer writer);

  bool enabled(platform::log::Level level, std::string_view target) const override;
  void write(platform::log::Level level, std::string_view target, std::string_view message,
             std::span<const platform::log::Field> fields) override;

 private:
  LogFilter filter_;
  bool colour_;
  Writer writer_;
};

}  // namespace vesk::logging
