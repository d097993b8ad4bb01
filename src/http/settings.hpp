#pragma once
// What the front door reads of the configuration.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/config/config.hpp"
#include "src/config/ip_network.hpp"

namespace vesk::http {

struct FrontDoorSettings {
  std::string base_path = "/";
  std::string relay_name;
  // The public address without scheme (domain plus base path).
  std::string service_address;
  std::vector<vesk::config::IpNetwork> trusted_proxy_cidrs;
  bool quorl06_enable = false;

  // The path below the base path, or nothing when the path lies outside it.
  std::optional<std::string> strip_base_path(std::string_view path) const;

  // From the validated options: the relay name ("{} quorl relay" over the
  // domain unless overridden) and the service address (the trimmed domain
  // without trailing "/", then the base path unless it is "/").
  static FrontDoorSettings from_config(const vesk::config::Config& config);
};

}  // namespace vesk::http
