#pragma once
// Reading one series from a running server's /metrics.
#include <boost/beast/http.hpp>

#include <sstream>
#include <string>

#include "support/git_http_client.hpp"

namespace vesk::testing {

// The value of the unlabelled series `name` on the server's /metrics; -1
// when the server does not show it.
inline long gauge_on(unsigned short port, const std::string& name) {
  const auto body = http_request(port, boost::beast::http::verb::get, "/metrics").body();
  std::istringstream lines(body);
  const std::string prefix = name + " ";
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(prefix)) return std::stol(line.substr(prefix.size()));
  return -1;
}

}  // namespace vesk::testing
