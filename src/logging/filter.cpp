#include "src/logging/filter.hpp"

#include "src/config/text.hpp"

namespace vesk::logging {

namespace {

// Verbosity: error 0 ... trace 4; off is -1.
std::optional<int> verbosity(std::string_view name) {
  std::string l;
  for (char c : name) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "off") return -1;
  if (l == "error") return 0;
  if (l == "warn") return 1;
  if (l == "info") return 2;
  if (l == "debug") return 3;
  if (l == "trace") return 4;
  return std::nullopt;
}

int verbosity(platform::log::Level level) {
  switch (level) {
    case platform::log::Level::Error: return 0;
    case platform::log::Level::Warn: return 1;
    case platform::log::Level::Info: return 2;
    case platform::log::Level::Debug: return 3;
    case platform::log::Level::Trace: return 4;
  }
  return 2;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.')) return false;
  return true;
}

}  // namespace

std::string effective_log_filter(std::string_view configured) {
  std::string l;
  for (char c : config::text::trim(configured)) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "trace" || l == "debug" || l == "info" || l == "warn" || l == "error" || l == "off")
    return "warn,vesk_quorl=" + l;
  return std::string(configured);
}

LogFilter LogFilter::parse(std::string_view text) {
  LogFilter f;
  for (auto piece : config::text::split(text, ',')) {
    auto d = config::text::trim(piece);
    if (d.empty()) continue;
    auto eq = d.find('=');
    if (eq == std::string_view::npos) {
      if (auto v = verbosity(d)) f.directives_.push_back({"", *v});
      else if (valid_target(d)) f.directives_.push_back({std::string(d), 4});  // a bare target: everything
      continue;
    }
    auto target = d.substr(0, eq);
    auto v = verbosity(d.substr(eq + 1));
    if (!v || !valid_target(target)) continue;
    f.directives_.push_back({std::string(target), *v});
  }
  if (f.directives_.empty()) f.directives_.push_back({"", 0});
  return f;
}

bool LogFilter::enabled(platform::log::Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    // Longest target wins; among equals the later directive.
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  return best && verbosity(level) <= best->max;
}

}  // namespace vesk::logging
