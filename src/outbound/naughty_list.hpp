#pragma once
// The naughty list as its users see it: targets (relays, git remote domains)
// barred for a while after failures that point at a lasting problem (a name
// that does not resolve, a refused TLS certificate, a peer that does not
// speak the protocol). The tracker of the sync engine implements it; the
// purgatory fetch records failing git remotes through it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/util/clock.hpp"
#include "src/util/sharded_map.hpp"

namespace vesk::sync {

enum class NaughtyCategory { DnsLookupFailed, TlsCertificateInvalid, ProtocolError };

// The metric and log label of a category.
constexpr std::string_view naughty_category_label(NaughtyCategory c) {
  switch (c) {
    case NaughtyCategory::DnsLookupFailed:
      return "dns_lookup_failed";
    case NaughtyCategory::TlsCertificateInvalid:
      return "tls_certificate_invalid";
    case NaughtyCategory::ProtocolError:
      return "protocol_error";
  }
  return "protocol_error";
}

class NaughtyList {
 public:
  virtual ~NaughtyList() = default;
  // The category of a lasting failure from its error text; nothing for a
  // transient one.
  virtual std::optional<NaughtyCategory> classify_error(std::string_view error) const = 0;
  // True when the key was newly listed, false when an entry was refreshed.
  virtual bool record(std::string_view key, NaughtyCategory category, std::string_view error) = 0;
  virtual bool is_naughty(std::string_view key) const = 0;
};

// The category of a lasting failure from its error text, nothing for a
// transient one. Lines of the remote's own warnings ("remote: warning:")
// are ignored and URLs are masked first, so a host name such as
// "certificate-store.example" in a URL decides nothing.
std::optional<NaughtyCategory> classify_naughty_error(std::string_view error);

struct NaughtyEntry {
  NaughtyCategory category = NaughtyCategory::ProtocolError;  // of the failure that listed the key
  std::string last_error;
  MonoTime first_seen;
  MonoTime last_seen;
  std::uint32_t failure_count = 0;  // saturates
};

// One list in memory (the sync engine keeps one of relays, the purgatory
// fetch one of git remote domains). A key is barred for `expiration_hours`
// from the failure that listed it: later failures refresh the entry but
// never prolong the bar, and the entry stays until expire_old_entries.
class NaughtyListTracker final : public NaughtyList {
 public:
  static constexpr std::uint64_t kDefaultExpirationHours = 12;

  explicit NaughtyListTracker(std::uint64_t expiration_hours, MonoClock clock = {});
  // Twelve hours, the real clock.
  static std::shared_ptr<NaughtyListTracker> with_defaults();

  std::optional<NaughtyCategory> classify_error(std::string_view error) const override {
    return classify_naughty_error(error);
  }
  bool record(std::string_view key, NaughtyCategory category, std::string_view error) override;
  bool is_naughty(std::string_view key) const override;
  // Removes the entries whose bar has run out; their keys, in no order.
  std::vector<std::string> expire_old_entries();
  std::vector<std::pair<std::string, NaughtyEntry>> get_all() const;

  std::uint64_t expiration_hours() const { return expiration_hours_; }

 private:
  bool expired(const NaughtyEntry& entry, MonoTime now) const;

  purgatory::ShardedMap<std::string, NaughtyEntry> entries_;
  const std::uint64_t expiration_hours_;
  const std::uint64_t expiration_secs_;  // hours × 3600, saturated
  const MonoClock clock_;
};

}  // namespace vesk::sync
