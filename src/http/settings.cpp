#include "src/http/settings.hpp"

namespace vesk::http {

std::optional<std::string> FrontDoorSettings::strip_base_path(std::string_view path) const {
  std::string_view base = base_path.empty() ? std::string_view("/") : std::string_view(base_path);
  if (base == "/") return std::string(path);
  if (path == base) return std::string("/");
  if (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/') {
    if (path.size() == base.size() + 1) return std::string("/");
    return std::string(path.substr(base.size()));
  }
  return std::nullopt;
}

FrontDoorSettings FrontDoorSettings::from_config(const vesk::config::Config& config) {
  FrontDoorSettings s;
  s.base_path = config.base_path.empty() ? "/" : config.base_path;
  std::string_view domain = config.domain;
  while (!domain.empty() && (domain.front() == ' ' || domain.front() == '\t' || domain.front() == '\n' ||
                             domain.front() == '\r'))
    domain.remove_prefix(1);
  while (!domain.empty() && (domain.back() == ' ' || domain.back() == '\t' || domain.back() == '\n' ||
                             domain.back() == '\r'))
    domain.remove_suffix(1);
  while (!domain.empty() && domain.back() == '/') domain.remove_suffix(1);
  s.service_address = std::string(domain);
  if (s.base_path != "/") s.service_address += s.base_path;
  s.relay_name = config.relay_name_override ? *config.relay_name_override : config.domain + " quorl relay";
  s.trusted_proxy_cidrs = config.trusted_proxy_cidrs;
  s.quorl06_enable = config.quorl06_enable;
  return s;
}

}  // namespace vesk::http
