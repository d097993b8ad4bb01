/*
 * Runs a relay URL through a fixed order of checks and turns the first one that fails into a
 * reason text; no reason means the URL may be used. The size check reads the raw text, while the
 * later checks work on the parsed URL's own string form, so policy, host and path are judged on
 * the same text. The host comes from the policy's approval, the path from a second parse of that
 * string. The bool form runs the same checks and logs the reason. Nothing is kept between calls.
 */
#include "src/sync/discovery/target_hygiene.hpp"

#include <array>
#include <vector>

#include "platform/base/encoding.hpp"
#include "platform/base/log.hpp"
#include "src/outbound/web_url.hpp"
#include "src/util/text_folding.hpp"

namespace vesk::sync::target_hygiene {

namespace {

constexpr std::string_view kTarget = "vesk_quorl::sync::target_hygiene";

// The phonetic alphabet and one further word per initial letter.
constexpr std::array<std::string_view, 52> kGeneratedWords{
    "alpha",  "bravo",  "charlie", "delta",   "echo",   "foxtrot", "golf",   "hotel",  "india",  "juliet", "kilo",
    "lima",   "mike",   "november", "oscar",  "papa",   "quebec",  "romeo",  "sierra", "tango",  "uniform", "victor",
    "whiskey", "xray",  "yankee",  "zulu",    "anchor", "beacon",  "cipher", "dynamo", "ember",  "flint",  "glyph",
    "haven",  "ivory",  "jade",    "karma",   "lantern", "marble", "nexus",  "onyx",   "prism",  "quartz", "raven",
    "sable",  "titan",  "umbra",   "vertex",  "warden", "xenon",   "yonder", "zenith"};

bool is_generated_word(std::string_view part) {
  if (part.empty()) return false;
  const std::string lowered = ascii_lowercase(part);
  // The table is all lower case, so folding the part first is what makes the match ignore ASCII
  // case.
  for (auto w : kGeneratedWords)
    if (w == lowered) return true;
  return false;
}

// The path split at "/", undecoded; none for a URL without a "/" path.
std::vector<std::string_view> path_segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.starts_with('/')) return out;
  path.remove_prefix(1);
  // "/a//b/" gives "a", "", "b", "" and "/" gives one empty segment. The segments are views into
  // the caller's string, which must outlive them.
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

bool matches_generated_relay_words(std::string_view segment) {
  std::size_t parts = 0;
  for (;;) {
    auto dash = segment.find('-');
    // Counting comes before the lookup, so a fourth part fails even when it is a word.
    // "alpha-bravo-echo" passes at its third part; "alpha--bravo" fails on the empty part between
    // the dashes.
    if (++parts > 3 || !is_generated_word(segment.substr(0, dash))) return false;
    if (dash == std::string_view::npos) return true;
    segment.remove_prefix(dash + 1);
  }
}

std::optional<std::string> rejection_reason(std::string_view raw, const platform::nostr::RelayUrl& url,
                                            const outbound::OutboundTargetPolicy& policy) {
  if (raw.size() > kMaxRelayUrlBytes)
    return "URL length " + std::to_string(raw.size()) + " exceeds " + std::to_string(kMaxRelayUrlBytes) + " bytes";
  const std::string text = url.to_string();
  auto approved = policy.authorize(outbound::OutboundTargetKind::Relay, text);
  if (!approved) return approved.error();
  const std::string& host = approved->host;
  if (host == "onion" || host.ends_with(".onion")) return "onion service is not an accepted mailbox target";
  auto parsed = outbound::WebUrl::parse(text);
  if (!parsed) return "URL failed re-parsing";
  const auto segments = path_segments(parsed->path);
  for (auto s : segments)
    if (platform::is_hex(s, 64)) return "path segment is a 64-hex identifier";
  const std::string lowered_host = ascii_lowercase(host);
  for (auto s : segments)
    if (ascii_lowercase(s) == lowered_host) return "hostname repeated as a path segment";
  // Trailing slashes leave empty segments at the end, so "/alpha-bravo/" is still judged by
  // "alpha-bravo". Segments before the last non-empty one do not count: "/alpha/inbox" is not
  // refused here.
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    if (it->empty()) continue;
    if (matches_generated_relay_words(*it)) return "path matches the nostr-watch generated-relay word rule";
    break;
  }
  return std::nullopt;
}

bool accepts(std::string_view raw, const platform::nostr::RelayUrl& url, const outbound::OutboundTargetPolicy& policy) {
  auto reason = rejection_reason(raw, url, policy);
  if (!reason) return true;
  VESK_LOG_DEBUG(kTarget, "rejected peer-advertised relay target", platform::log::field("relay", url.to_string()),
                 platform::log::field("reason", *reason));
  return false;
}

}  // namespace vesk::sync::target_hygiene
