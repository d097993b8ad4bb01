#include "src/http/nip05/document.hpp"

#include <boost/json.hpp>

#include "platform/base/json.hpp"

namespace vesk::http::nip05 {

platform::Result<Nip05Document> Nip05Document::from_config(const vesk::config::Config& config) {
  VESK_TRY(auto key, config.relay_owner_pubkey_hex());
  return Nip05Document{std::move(key)};
}

platform::Result<std::string> Nip05Document::to_json() const {
  boost::json::object names;
  names["_"] = root_pubkey_hex;
  boost::json::object o;
  o["names"] = std::move(names);
  return platform::json::compact(o);
}

}  // namespace vesk::http::nip05
