#include "src/outbound/relay_key.hpp"

#include <algorithm>

#include "src/outbound/web_url.hpp"

namespace vesk::sync {

namespace {

platform::Result<std::string> refuse(std::string why) {
  return platform::fail(std::move(why), platform::ErrorKind::InvalidInput);
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace

platform::Result<std::string> canonical_relay_key(std::string_view url) {
  std::string text(url);
  if (!text.starts_with("wss://") && !text.starts_with("ws://")) text = "wss://" + text;
  if (count_of(text, "://") > 1) return refuse("multiple scheme separators");
  auto parsed = outbound::WebUrl::parse(text);
  if (!parsed) return platform::fail(std::move(parsed).error());
  if (parsed->scheme != "ws" && parsed->scheme != "wss") return refuse("unsupported URL scheme");
  if (!parsed->username.empty() || !parsed->password.empty())
    return refuse("URLs with embedded credentials are not allowed");

  std::string key = parsed->serialize();
  // Without a trailing "/" in the text, none stays (the parser drops tabs
  // and newlines, so "wss://h/a//\t" serialises with two).
  if (!text.ends_with('/'))
    while (key.ends_with('/')) key.pop_back();
  const std::string_view after = std::string_view(key).substr(key.find("://") + 3);
  if (std::count(after.begin(), after.end(), '/') == 1 && after.ends_with('/')) key.pop_back();
  return key;
}

}  // namespace vesk::sync
