#pragma once
// The NIP-05 identity document: the relay owner as the root name "_" of the
// domain.
#include <string>

#include "platform/base/error.hpp"
#include "src/config/config.hpp"

namespace vesk::http::nip05 {

struct Nip05Document {
  std::string root_pubkey_hex;  // the single entry "_"

  // Fails with the owner-key error when the key is unavailable.
  static platform::Result<Nip05Document> from_config(const vesk::config::Config& config);
  // Compact: {"names":{"_":"<hex>"}}
  platform::Result<std::string> to_json() const;
};

}  // namespace vesk::http::nip05
