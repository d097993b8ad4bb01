#include "src/logging/setup.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "src/logging/output.hpp"

namespace vesk::logging {

platform::Result<Installed> init(std::string_view configured) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true))
    return platform::fail("a process-wide log output has already been installed", platform::ErrorKind::Conflict);
  auto filter_text = effective_log_filter(configured);
  bool colour = ::isatty(STDOUT_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr;
  // spdlog's stdout sink serialises whole lines across threads; the line is
  // formatted here, so its pattern is the bare text.
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::utc, "\n"));
  auto logger = std::make_shared<spdlog::logger>("vesk_quorl", sink);
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  auto writer = [logger](std::string_view line) {
    // spdlog hands a failed write to its own error handler; the caller goes on.
    logger->log(spdlog::level::info, std::string_view(line.data(), line.size() ? line.size() - 1 : 0));
  };
  platform::log::install(std::make_shared<LogOutput>(LogFilter::parse(filter_text), colour, writer));
  return Installed{filter_text};
}

}  // namespace vesk::logging
