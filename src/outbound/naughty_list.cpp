#include "src/outbound/naughty_list.hpp"

#include <array>
#include <limits>

#include "src/util/text_folding.hpp"

namespace vesk::sync {

namespace {

// The text without the lines the remote's own warnings fill.
std::string without_remote_warnings(std::string_view text) {
  std::string out;
  bool first = true;
  std::size_t start = 0;
  while (true) {
    const auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string lowered = keyword_lowercase(line);
    if (!lowered.starts_with("remote: warning:") && !lowered.starts_with("warning: remote")) {
      if (!first) out += '\n';
      out += line;
      first = false;
    }
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
  }
}

// Every git, ws, wss, http or https URL (scheme in lower case) replaced by
// "[URL]", up to the next blank, quote or closing bracket.
std::string mask_urls(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kSchemes = {"git://", "ws://", "wss://", "http://", "https://"};
  static constexpr std::string_view kEnd = "\t\n\r \"')>]";
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool url = false;
    for (auto scheme : kSchemes) url = url || text.substr(i, scheme.size()) == scheme;
    if (!url) {
      out += text[i++];
      continue;
    }
    out += "[URL]";
    while (i < text.size() && kEnd.find(text[i]) == std::string_view::npos) ++i;
  }
  return out;
}

}  // namespace

std::optional<NaughtyCategory> classify_naughty_error(std::string_view error) {
  const std::string kept = without_remote_warnings(error);
  if (is_blank(kept)) return std::nullopt;
  const std::string text = keyword_lowercase(mask_urls(kept));

  static constexpr std::array<std::string_view, 7> kDns = {
      "failed to lookup address", "name or service not known", "nodename nor servname provided", "dns error",
      "dns lookup",               "dns resolution",            "getaddrinfo"};
  if (contains_any(text, kDns)) return NaughtyCategory::DnsLookupFailed;

  static constexpr std::array<std::string_view, 12> kTls = {
      "certificate", "ssl error", "ssl certificate", "ssl handshake", "ssl_error", "tls error",
      "tls handshake", "tls alert", "tls_error",     "openssl",       "schannel",  "secure channel"};
  if (contains_any(text, kTls) && !contains(text, "timeout") && !contains(text, "timed out"))
    return NaughtyCategory::TlsCertificateInvalid;

  // Unlike the TLS test, "timed out" alone does not clear a protocol error.
  static constexpr std::array<std::string_view, 3> kProtocolExclusions = {"connection", "timeout", "refused"};
  if ((contains(text, "websocket") || contains(text, "invalid frame")) && !contains_any(text, kProtocolExclusions))
    return NaughtyCategory::ProtocolError;
  return std::nullopt;
}

NaughtyListTracker::NaughtyListTracker(std::uint64_t expiration_hours, MonoClock clock)
    : expiration_hours_(expiration_hours),
      expiration_secs_(saturating_mul(expiration_hours, 3600)),
      clock_(std::move(clock)) {}

std::shared_ptr<NaughtyListTracker> NaughtyListTracker::with_defaults() {
  return std::make_shared<NaughtyListTracker>(kDefaultExpirationHours);
}

bool NaughtyListTracker::expired(const NaughtyEntry& entry, MonoTime now) const {
  return whole_seconds_since(now, entry.first_seen) >= expiration_secs_;
}

bool NaughtyListTracker::record(std::string_view key, NaughtyCategory category, std::string_view error) {
  const MonoTime now = read_clock(clock_);
  // One locked step, so two racing failures of a new key list it once.
  return entries_.insert_or_update(
      std::string(key),
      [&] { return NaughtyEntry{category, std::string(error), now, now, 1}; },
      [&](NaughtyEntry& e) {
        e.last_seen = now;
        if (e.failure_count < std::numeric_limits<std::uint32_t>::max()) ++e.failure_count;
        e.last_error = std::string(error);
      });
}

bool NaughtyListTracker::is_naughty(std::string_view key) const {
  auto entry = entries_.get(std::string(key));
  return entry && !expired(*entry, read_clock(clock_));
}

std::vector<std::string> NaughtyListTracker::expire_old_entries() {
  const MonoTime now = read_clock(clock_);
  auto removed = entries_.erase_if([&](const std::string&, const NaughtyEntry& e) { return expired(e, now); });
  std::vector<std::string> keys;
  keys.reserve(removed.size());
  for (auto& [key, entry] : removed) keys.push_back(std::move(key));
  return keys;
}

std::vector<std::pair<std::string, NaughtyEntry>> NaughtyListTracker::get_all() const { return entries_.snapshot(); }

}  // namespace vesk::sync
