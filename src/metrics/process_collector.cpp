#include "src/metrics/process_collector.hpp"

#include "platform/base/text_file.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace vesk::metrics {

namespace {

std::optional<std::string> read_all(const char* path) { return platform::read_text_file(path); }

FamilySnapshot one(std::string name, std::string help, MetricType type, double v) {
  return FamilySnapshot{std::move(name), std::move(help), type, {Sample{"", {}, v}}};
}

class ProcessCollector final : public Collector {
 public:
  std::vector<std::string> names() const override {
    return {"process_cpu_seconds_total",    "process_open_fds",           "process_max_fds",
            "process_virtual_memory_bytes", "process_resident_memory_bytes", "process_start_time_seconds",
            "process_threads"};
  }

  std::vector<FamilySnapshot> collect() const override {
    std::vector<FamilySnapshot> out;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    if (auto stat = read_all("/proc/self/stat")) {
      // The command name may hold blanks and parentheses: fields start after the last ')'.
      auto close = stat->rfind(')');
      if (close != std::string::npos) {
        std::istringstream in(stat->substr(close + 2));
        std::vector<std::string> f;  // f[0] is field 3 (state)
        for (std::string tok; in >> tok;) f.push_back(tok);
        auto field = [&](std::size_t n) -> std::optional<double> {  // n is the 1-based field number
          if (n < 3 || n - 3 >= f.size()) return std::nullopt;
          const char* text = f[n - 3].c_str();
          char* end = nullptr;
          double v = std::strtod(text, &end);
          if (end == text || *end != '\0') return std::nullopt;
          return v;
        };
        auto utime = field(14), stime = field(15), threads = field(20), start = field(22), vsize = field(23),
             rss = field(24);
        if (utime && stime)
          out.push_back(one("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                            MetricType::Counter, (*utime + *stime) / ticks));
        if (vsize)
          out.push_back(one("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
                            *vsize));
        if (rss)
          out.push_back(one("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
                            *rss * page));
        if (threads)
          out.push_back(one("process_threads", "Number of OS threads in the process.", MetricType::Gauge, *threads));
        if (start) {
          if (auto pstat = read_all("/proc/stat")) {
            auto pos = pstat->find("\nbtime ");
            if (pos != std::string::npos) {
              double btime = std::strtod(pstat->c_str() + pos + 7, nullptr);
              out.push_back(one("process_start_time_seconds",
                                "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
                                btime + *start / ticks));
            }
          }
        }
      }
    }
    std::error_code ec;
    std::size_t fds = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++fds;
    if (!ec)
      out.push_back(one("process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
                        static_cast<double>(fds)));
    if (auto limits = read_all("/proc/self/limits")) {
      auto pos = limits->find("Max open files");
      if (pos != std::string::npos) {
        std::istringstream in(limits->substr(pos + 14));
        std::string soft;
        in >> soft;
        if (soft != "unlimited") {
          char* end = nullptr;
          double v = std::strtod(soft.c_str(), &end);
          if (end && *end == '\0' && !soft.empty())
            out.push_back(one("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge, v));
        }
      }
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<const Collector> make_process_collector() { return std::make_shared<ProcessCollector>(); }

}  // namespace vesk::metrics
