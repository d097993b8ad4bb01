/*
 * Parses clone URLs and ls-remote output by hand and reports failing remotes to the naughty list.
 * extract_domain underlies the other URL helpers and the failure report, so its spelling of a host
 * is the key under which URLs are grouped and compared.
 */
#include "src/purgatory/sync/functions.hpp"

#include "platform/base/log.hpp"

namespace vesk::purgatory::sync::functions {

namespace {
constexpr std::string_view kTarget = "vesk_quorl::purgatory::sync::context";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

std::optional<std::string> extract_domain(std::string_view url) {
  std::string_view rest;
  // Schemes match in lower case only, and the host's case is kept, so two spellings of one host
  // count as two domains.
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return std::nullopt;
  }
  // The authority ends at the path, the query or the fragment; an "@" after
  // it belongs to the path and must not pick the host.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The user part is removed before the port is looked for, because it may hold a colon itself:
  // u:p@host:8443 becomes host:8443 and then host. rfind takes the last @, so one inside the user
  // part does not cut it short.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The closing bracket is kept, so [::1]:8443 gives [::1]; a length of 2 means empty brackets.
    host = authority.substr(0, close + 1);
    if (host.size() == 2) return std::nullopt;
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

std::vector<std::string> urls_with_domain(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const auto& u : urls)
    if (extract_domain(u)) out.push_back(u);
  return out;
}

std::set<std::string> urls_on_domain(const std::set<std::string>& urls, std::string_view domain) {
  std::set<std::string> out;
  for (const auto& u : urls)
    if (auto d = extract_domain(u); d && *d == domain) out.insert(u);
  return out;
}

std::set<std::string> parse_advertised_oids(std::string_view listing) {
  std::set<std::string> out;
  std::size_t pos = 0;
  while (pos < listing.size()) {
    std::size_t nl = listing.find('\n', pos);
    std::string_view line = listing.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // A last line without a newline is still parsed, and pos then reaches the end of the listing
    // and stops the loop.
    pos = nl == std::string_view::npos ? listing.size() : nl + 1;
    std::size_t b = 0;
    while (b < line.size() && is_space(line[b])) ++b;
    std::size_t e = b;
    while (e < line.size() && !is_space(line[e])) ++e;
    std::string_view token = line.substr(b, e - b);
    // A line such as "ref: refs/heads/main HEAD" yields the token "ref:", which has 4 characters
    // and is skipped.
    if (token.size() != 40) continue;
    bool hex = true;
    for (char c : token) hex = hex && is_hex(c);
    if (hex) out.emplace(token);
  }
  return out;
}

void record_remote_failure(vesk::sync::NaughtyList& naughty, std::string_view url, std::string_view error,
                           std::string_view operation) {
  auto domain = extract_domain(url);
  if (!domain) return;
  // Errors that fit no category leave the list untouched and are not logged here.
  auto category = naughty.classify_error(error);
  if (!category) return;
  namespace lg = platform::log;
  if (naughty.record(*domain, *category, error)) {
    VESK_LOG_WARN(kTarget, "Git remote domain added to naughty list", lg::field("domain", *domain),
                  lg::field("category", vesk::sync::naughty_category_label(*category)),
                  lg::field("operation", operation), lg::field("error", error));
  } else {
    VESK_LOG_DEBUG(kTarget, "Git remote operation failed (domain on naughty list)", lg::field("domain", *domain),
                   lg::field("category", vesk::sync::naughty_category_label(*category)),
                   lg::field("operation", operation), lg::field("error", error));
  }
}

}  // namespace vesk::purgatory::sync::functions
