#include <boost/json.hpp>

#include "src/git/names.hpp"
#include "src/http/landing/landing.hpp"

namespace vesk::http::landing {

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string default_relay_reference(const vesk::config::Config& config) {
  const std::string address = config.service_address();
  if (config.base_path == "/") return address;
  return vesk::git::percent_encode("wss://" + address);
}

}  // namespace vesk::http::landing
