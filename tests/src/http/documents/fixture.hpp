#pragma once
// Configurations for the document and page tests.
#include <string>

#include "src/config/config.hpp"

namespace documents_test {

// Secret key 1: its public key is the x coordinate of the generator.
inline constexpr const char* kOwnerSecretHex = "0000000000000000000000000000000000000000000000000000000000000001";
inline constexpr const char* kOwnerPubkeyHex = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

inline vesk::config::Config base_config() {
  vesk::config::Config c;
  c.domain = "relay.example";
  c.base_path = "/";
  c.relay_description = "A test relay";
  c.relay_owner_nsec = kOwnerSecretHex;
  c.relay_max_subscriptions = 20;
  c.relay_filter_limit = 500;
  c.user_index_relays = "";
  c.sync_plus_fallback_relays = "";
  return c;
}

}  // namespace documents_test
