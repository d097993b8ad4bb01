#pragma once
#include "src/config/config.hpp"

namespace vesk::testing {

// The retention windows as the server's defaults give them.
inline config::Config deletion_config() {
  config::Config config;
  config.domain = "relay.test";
  config.deletion_request_retention_unused_served_secs = 2592000;
  config.deletion_request_retention_unused_unserved_gating_additional_secs = 15552000;
  config.deletion_request_retention_used_served_after_last_used_secs = 23328000;
  config.deletion_request_retention_used_unserved_gating_additional_secs = 7776000;
  return config;
}

}  // namespace vesk::testing
