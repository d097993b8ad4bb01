#pragma once
// The level-and-target filter behind VESK_LOG_LEVEL: comma-separated
// directives, each a bare level or "target=level"; the longest target prefix
// that matches an event's target decides, a bare level covers the rest.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/log.hpp"

namespace vesk::logging {

// A bare level L (any case, blanks around it) becomes "warn,vesk_quorl=L",
// which keeps the libraries at warn; any other text is a filter of its own
// and passes unchanged.
std::string effective_log_filter(std::string_view configured);

class LogFilter {
 public:
  // Directives that do not parse are skipped. With none left, errors only.
  static LogFilter parse(std::string_view text);

  bool enabled(platform::log::Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty for a bare level
    int max = 0;         // most verbose level let through; -1 for off
  };
  std::vector<Directive> directives_;
};

}  // namespace vesk::logging
