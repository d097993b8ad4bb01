#include "src/http/headers.hpp"

#include <algorithm>

#include "platform/base/encoding.hpp"

namespace vesk::http {

void add_cors_headers(bhttp::fields& fields) {
  fields.set(bhttp::field::access_control_allow_origin, "*");
  fields.set(bhttp::field::access_control_allow_methods, "GET, POST");
  fields.set(bhttp::field::access_control_allow_headers, "Content-Type, Authorization, Git-Protocol");
  fields.set(bhttp::field::access_control_expose_headers, "WWW-Authenticate");
}

void add_common_headers(bhttp::fields& fields) {
  fields.set(bhttp::field::server, kServerName);
  add_cors_headers(fields);
}

namespace {

bool is_visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7f);
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string_view> visible_header(const bhttp::fields& fields, bhttp::field name) {
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  std::string_view v(it->value().data(), it->value().size());
  if (!is_visible_ascii(v)) return std::nullopt;
  return v;
}

std::optional<std::string_view> visible_header(const bhttp::fields& fields, std::string_view name) {
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  std::string_view v(it->value().data(), it->value().size());
  if (!is_visible_ascii(v)) return std::nullopt;
  return v;
}

bool header_has_token(std::string_view list, std::string_view token) {
  while (true) {
    auto comma = list.find(',');
    if (iequals(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

std::string websocket_accept_key(std::string_view key) {
  std::string input(key);
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  auto digest = platform::sha1(input);
  return platform::base64_encode(digest);
}

}  // namespace vesk::http
