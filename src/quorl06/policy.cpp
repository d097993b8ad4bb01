/*
 * Decides whether a pull-request event is aimed at this relay's contributor endpoint by matching
 * two independent sources: the identifiers in its "a" tags and those in its "clone" URLs.
 * collect_a_tag_d_values gathers the first, for_each_clone_identifier walks the second through
 * clone_url_prs_identifier_for_relay, and an identifier counts only when both name it. The two
 * public queries share that walk and differ in when it stops: the yes-or-no question ends at the
 * first match, the listing visits every URL.
 */
#include "src/quorl06/policy.hpp"

#include <algorithm>
#include <set>

#include "platform/nostr/nip19.hpp"
#include "src/git/names.hpp"

namespace vesk::quorl06::policy {

namespace pn = platform::nostr;

namespace {

bool is_pr_kind(const pn::Event& event) { return event.kind == 1618 || event.kind == 1619; }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The sizes are compared first because std::equal reads b for as long as a lasts.
bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// The URL without its http or https scheme (any case); nothing otherwise.
// Byte-wise, so a multi-byte character in the scheme's place never matches.
std::optional<std::string_view> strip_http_scheme(std::string_view url) {
  // The order of the two does not matter: at the fifth byte one has ':' and the other 's', so a
  // URL can match only one.
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")})
    if (url.size() >= scheme.size() && iequals_ascii(url.substr(0, scheme.size()), scheme))
      return url.substr(scheme.size());
  return std::nullopt;
}

void strip_trailing_slashes(std::string_view& s) {
  while (s.ends_with('/')) s.remove_suffix(1);
}

// Calls `found` with each identifier that a clone URL of the event names
// for this relay's endpoint, in tag and element order, until it returns true.
template <class F>
bool for_each_clone_identifier(const pn::Event& event, std::string_view service_address, F&& found) {
  for (const auto& tag : event.tags) {
    // Element 0 is the tag's name and URLs start at 1; one tag may carry several.
    if (tag.size() < 2 || tag[0] != "clone") continue;
    for (std::size_t i = 1; i < tag.size(); ++i)
      if (auto id = clone_url_prs_identifier_for_relay(tag[i], service_address, event.pubkey))
        if (found(*id)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> collect_a_tag_d_values(const pn::Tags& tags) {
  std::vector<std::string> out;
  for (const auto& tag : tags) {
    if (tag.size() < 2 || tag[0] != "a") continue;
    std::string_view value = tag[1];
    // Only the first two colons separate fields, so "30617:<key>:a:b" gives the identifier "a:b".
    const auto first = value.find(':');
    if (first == std::string_view::npos) continue;
    const auto second = value.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view kind = value.substr(0, first);
    const std::string_view key = value.substr(first + 1, second - first - 1);
    const std::string_view identifier = value.substr(second + 1);
    // The key is checked for its form alone; it is not compared with the event's author or anyone
    // else.
    if (kind != "30617" || key.size() != 64 || !std::all_of(key.begin(), key.end(), is_hex_digit)) continue;
    if (identifier.empty()) continue;
    out.emplace_back(identifier);
  }
  return out;
}

std::optional<std::string> clone_url_prs_identifier_for_relay(std::string_view url, std::string_view service_address,
                                                              const pn::PublicKey& author) {
  auto rest = strip_http_scheme(url);
  if (!rest) return std::nullopt;
  // Refused before any splitting, so a query or fragment can never end up in the host or the
  // identifier.
  if (rest->find_first_of("?#") != std::string_view::npos) return std::nullopt;
  const auto slash = rest->find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view url_host = rest->substr(0, slash);
  std::string_view url_path = rest->substr(slash);

  std::string_view service = service_address;
  if (service.starts_with("https://"))
    service.remove_prefix(8);
  else if (service.starts_with("http://"))
    service.remove_prefix(7);
  // Stripped before the split, so that the prefix below gets no doubled slash. "host/git/" becomes
  // the host "host" and the base path "/git", which makes the prefix "/git/prs/"; a plain "host"
  // leaves the base path empty and the prefix "/prs/".
  strip_trailing_slashes(service);
  std::string_view service_host = service;
  std::string base_path;
  if (const auto s = service.find('/'); s != std::string_view::npos) {
    service_host = service.substr(0, s);
    base_path = "/" + std::string(service.substr(s + 1));
  }
  // The whole text before the first slash is compared, so a port must be the same on both sides.
  // Case is ignored here, but not in the path.
  if (!iequals_ascii(url_host, service_host)) return std::nullopt;

  strip_trailing_slashes(url_path);
  const std::string prefix = base_path + "/prs/";
  if (!url_path.starts_with(prefix)) return std::nullopt;
  url_path.remove_prefix(prefix.size());
  const auto sep = url_path.find('/');
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view npub = url_path.substr(0, sep);
  const std::string_view last = url_path.substr(sep + 1);
  // What follows the npub must be a single component.
  if (last.find('/') != std::string_view::npos) return std::nullopt;

  if (npub.size() < 5 || !npub.starts_with("npub1")) return std::nullopt;
  auto key = pn::decode_npub(npub);
  // The URL must carry the author's own key: a clone URL for another submitter's repository does
  // not count.
  if (!key || *key != author) return std::nullopt;
  if (last.size() <= 4 || !last.ends_with(".git")) return std::nullopt;
  // Decoded last, once the path has been split, so that the result compares with the plain text of
  // an "a" tag: "a%20b.git" gives "a b".
  return git::percent_decode(last.substr(0, last.size() - 4));
}

bool event_names_relays_prs_endpoint(const pn::Event& event, std::string_view service_address) {
  if (!is_pr_kind(event)) return false;
  const auto named = collect_a_tag_d_values(event.tags);
  // Without a usable "a" tag no URL can match, so the walk is skipped.
  if (named.empty()) return false;
  return for_each_clone_identifier(event, service_address, [&](const std::string& id) {
    return std::find(named.begin(), named.end(), id) != named.end();
  });
}

bool event_qualifies_for_pr_relaxation(const pn::Event& event, const config::Config& config) {
  if (!config.quorl06_enable) return false;
  return event_names_relays_prs_endpoint(event, config.service_address());
}

std::vector<std::string> prs_identifiers_named_by_event_clone_tags(const pn::Event& event,
                                                                   std::string_view service_address) {
  if (!is_pr_kind(event)) return {};
  const auto values = collect_a_tag_d_values(event.tags);
  const std::set<std::string> named(values.begin(), values.end());
  if (named.empty()) return {};
  // The set gives the sorted order and drops an identifier that several URLs repeat.
  std::set<std::string> kept;
  for_each_clone_identifier(event, service_address, [&](const std::string& id) {
    if (named.contains(id)) kept.insert(id);
    // Returning false keeps the walk going through the remaining URLs.
    return false;
  });
  return {kept.begin(), kept.end()};
}

}  // namespace vesk::quorl06::policy
