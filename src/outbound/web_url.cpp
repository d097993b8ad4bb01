#include "src/outbound/web_url.hpp"

#include <arpa/inet.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <algorithm>
#include <array>
#include <vector>

namespace vesk::outbound {

namespace {

platform::Result<WebUrl> bad(std::string why) { return platform::fail(std::move(why), platform::ErrorKind::InvalidInput); }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; }

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string percent_encode(std::string_view s, std::string_view extra) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7e || extra.find(ch) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// One part of a number-form IPv4 host: decimal, 0x hexadecimal or 0 octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : part) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (radix == 10 && is_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > 0xffffffffull) return 0x100000000ull;  // too large either way
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// The last label decides whether a host is an IPv4 address in disguise.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
    return std::all_of(last.begin() + 2, last.end(), is_hex);
  return false;
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t v = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return boost::asio::ip::address_v4(static_cast<std::uint32_t>(v)).to_string();
}

std::optional<std::string> parse_ipv6(std::string_view inside) {
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET6, std::string(inside).c_str(), bytes.data()) != 1) return std::nullopt;
  return boost::asio::ip::address_v6(bytes).to_string();
}

constexpr std::string_view kForbiddenHost = std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17);

// Path segments of a hierarchical URL with "." and ".." resolved.
std::string normalise_path(std::string_view p, bool backslash_is_slash) {
  auto is_sep = [&](char c) { return c == '/' || (backslash_is_slash && c == '\\'); };
  if (p.empty()) return "/";
  p.remove_prefix(1);  // the leading separator
  std::vector<std::string_view> raw;
  size_t start = 0;
  for (size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || is_sep(p[i])) {
      raw.push_back(p.substr(start, i - start));
      start = i + 1;
    }
  }
  auto lower_text = [](std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = lower(c);
    return out;
  };
  std::vector<std::string> out;
  for (size_t i = 0; i < raw.size(); ++i) {
    bool last = i + 1 == raw.size();
    auto seg = lower_text(raw[i]);
    bool dot = seg == "." || seg == "%2e";
    bool dotdot = seg == ".." || seg == ".%2e" || seg == "%2e." || seg == "%2e%2e";
    if (dotdot) {
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else if (dot) {
      if (last) out.emplace_back();
    } else {
      out.push_back(percent_encode(raw[i], " \"<>`{}"));
    }
  }
  std::string path;
  for (const auto& s : out) path += "/" + s;
  return path.empty() ? "/" : path;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool WebUrl::special() const { return is_special(scheme); }

std::string WebUrl::serialize() const {
  std::string out = scheme + ":";
  if (has_authority) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host_kind == HostKind::Ipv6 ? "[" + host + "]" : host;
    if (port) out += ":" + std::to_string(*port);
  } else if (path.starts_with("//")) {
    out += "/.";  // keeps an empty first segment from reading as an authority
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

platform::Result<WebUrl> WebUrl::parse(std::string_view text) {
  // Leading and trailing controls and blanks go; tabs and line breaks go anywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  std::string_view s = input;

  WebUrl url;
  size_t colon = 0;
  if (s.empty() || !is_alpha(s[0])) return bad("relative URL without a base");
  while (colon < s.size() && (is_alpha(s[colon]) || is_digit(s[colon]) || s[colon] == '+' || s[colon] == '-' ||
                              s[colon] == '.'))
    ++colon;
  if (colon >= s.size() || s[colon] != ':') return bad("relative URL without a base");
  for (char c : s.substr(0, colon)) url.scheme += lower(c);
  std::string_view rest = s.substr(colon + 1);
  bool special = is_special(url.scheme);
  auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };

  // Fragment and query come off the end first.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = percent_encode(rest.substr(hash + 1), " \"<>`");
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = percent_encode(rest.substr(q + 1), special ? " \"#<>'" : " \"#<>");
    rest = rest.substr(0, q);
  }

  bool has_authority = false;
  if (special && url.scheme != "file") {
    while (!rest.empty() && is_sep(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    has_authority = true;
  }
  url.has_authority = has_authority;

  if (has_authority) {
    size_t end = 0;
    while (end < rest.size() && !is_sep(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    rest = rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      auto userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      auto c = userinfo.find(':');
      url.username = percent_encode(userinfo.substr(0, c), " \"#<>?`{}/:;=@[\\]^|");
      if (c != std::string_view::npos)
        url.password = percent_encode(userinfo.substr(c + 1), " \"#<>?`{}/:;=@[\\]^|");
    }
    std::string_view host = authority, port;
    if (authority.starts_with('[')) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return bad("invalid IPv6 address");
      host = authority.substr(0, close + 1);
      auto after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return bad("invalid IPv6 address");
        port = after.substr(1);
      }
    } else if (auto c = authority.find(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
    }
    if (!port.empty()) {
      if (!std::all_of(port.begin(), port.end(), is_digit)) return bad("invalid port number");
      std::uint32_t v = 0;
      for (char c : port) {
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        if (v > 65535) return bad("invalid port number");
      }
      if (default_port(url.scheme) != static_cast<std::uint16_t>(v)) url.port = static_cast<std::uint16_t>(v);
    }
    if (host.empty()) {
      if (special && url.scheme != "file") return bad("empty host");
      if (!url.username.empty() || !url.password.empty() || url.port) return bad("empty host");
    } else if (host.front() == '[') {
      if (host.back() != ']') return bad("invalid IPv6 address");
      auto v6 = parse_ipv6(host.substr(1, host.size() - 2));
      if (!v6) return bad("invalid IPv6 address");
      url.host_kind = HostKind::Ipv6;
      url.host = *v6;
    } else if (special) {
      std::string domain = percent_decode(host);
      for (auto& c : domain) {
        if (static_cast<unsigned char>(c) >= 0x80) return bad("invalid international domain name");
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '%' ||
            kForbiddenHost.find(c) != std::string_view::npos)
          return bad("invalid domain character");
        c = lower(c);
      }
      if (ends_in_number(domain)) {
        auto v4 = parse_ipv4(domain);
        if (!v4) return bad("invalid IPv4 address");
        url.host_kind = HostKind::Ipv4;
        url.host = *v4;
      } else {
        url.host_kind = HostKind::Domain;
        url.host = std::move(domain);
      }
    } else {
      for (char c : host)
        if (kForbiddenHost.find(c) != std::string_view::npos) return bad("invalid host character");
      url.host_kind = HostKind::Opaque;
      url.host = percent_encode(host, "");
    }
  }

  if (special || has_authority) url.path = normalise_path(rest, special);
  else url.path = percent_encode(rest, "");
  if (!special && has_authority && rest.empty()) url.path.clear();
  return url;
}

}  // namespace vesk::outbound
