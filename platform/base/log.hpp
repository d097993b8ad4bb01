#pragma once
// The log facade. Code logs a level, a target (`vesk_quorl::git`, ...), the
// message text and named fields; the program installs one sink that filters
// and writes. With no sink installed (the maintenance subcommands) events go
// nowhere.
#include <fmt/format.h>

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace platform::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view level_name(Level level);  // "TRACE" ... "ERROR"

struct Field {
  std::string name;
  std::string value;
  bool quoted = false;  // text values print as "..." so spaces stay readable
};

template <class T>
Field field(std::string_view name, const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Field{std::string(name), std::string(std::string_view(value)), true};
  } else {
    return Field{std::string(name), fmt::format("{}", value), false};
  }
}

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(Level level, std::string_view target, std::string_view message,
                     std::span<const Field> fields) = 0;
};

// Replaces the process-wide sink (nullptr removes it).
void install(std::shared_ptr<Sink> sink);
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields);
inline void write(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

}  // namespace platform::log

// Fields are only built when the level and target are enabled:
//   VESK_LOG_INFO("vesk_quorl::git", "Created repository", platform::log::field("path", p));
#define VESK_LOG(level, target, message, ...)                                      \
  do {                                                                            \
    if (::platform::log::enabled(level, target))                                  \
      ::platform::log::write(level, target, message, {__VA_ARGS__});              \
  } while (0)
#define VESK_LOG_TRACE(target, message, ...) VESK_LOG(::platform::log::Level::Trace, target, message __VA_OPT__(,) __VA_ARGS__)
#define VESK_LOG_DEBUG(target, message, ...) VESK_LOG(::platform::log::Level::Debug, target, message __VA_OPT__(,) __VA_ARGS__)
#define VESK_LOG_INFO(target, message, ...) VESK_LOG(::platform::log::Level::Info, target, message __VA_OPT__(,) __VA_ARGS__)
#define VESK_LOG_WARN(target, message, ...) VESK_LOG(::platform::log::Level::Warn, target, message __VA_OPT__(,) __VA_ARGS__)
#define VESK_LOG_ERROR(target, message, ...) VESK_LOG(::platform::log::Level::Error, target, message __VA_OPT__(,) __VA_ARGS__)
