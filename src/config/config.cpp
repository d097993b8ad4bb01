#include "src/config/config.hpp"

#include <fmt/format.h>

#include "src/config/options.hpp"

namespace vesk::config {

namespace {
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
}  // namespace

std::string Config::debug_string() const {
  std::string out = "Config {\n";
  for (const auto& m : serve_options()) {
    std::string value;
    std::visit(
        [&](auto member) {
          const auto& f = this->*member;
          using F = std::decay_t<decltype(f)>;
          if constexpr (std::is_same_v<F, std::string>) {
            value = debug_quoted(f);
          } else if constexpr (std::is_same_v<F, std::optional<std::string>>) {
            value = f ? "Some(" + debug_quoted(*f) + ")" : "None";
          } else if constexpr (std::is_same_v<F, bool>) {
            value = f ? "true" : "false";
          } else if constexpr (std::is_same_v<F, std::optional<bool>>) {
            value = f ? (*f ? "Some(true)" : "Some(false)") : "None";
          } else if constexpr (std::is_same_v<F, std::optional<std::uint64_t>>) {
            value = f ? fmt::format("Some({})", *f) : "None";
          } else if constexpr (std::is_same_v<F, std::vector<std::string>>) {
            value = "[";
            for (size_t i = 0; i < f.size(); ++i) value += (i ? ", " : "") + debug_quoted(f[i]);
            value += "]";
          } else if constexpr (std::is_same_v<F, std::vector<IpNetwork>>) {
            value = "[";
            for (size_t i = 0; i < f.size(); ++i) value += (i ? ", " : "") + f[i].to_string();
            value += "]";
          } else if constexpr (std::is_same_v<F, DatabaseBackend>) {
            value = std::string(to_string(f));
          } else {
            value = fmt::format("{}", f);
          }
        },
        m.field);
    out += fmt::format("    {}: {},\n", m.spec.id, value);
    // The secret sits after base_path in declaration order.
    if (m.spec.id == "base_path")
      out += fmt::format("    relay_owner_nsec: {},\n", relay_owner_nsec ? "Some(<redacted>)" : "None");
  }
  return out + "}";
}

}  // namespace vesk::config
