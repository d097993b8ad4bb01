#pragma once
// The naughty list as its users see it: targets (relays, git remote domains)
// barred for a while after failures that point at a lasting problem (a name
// that does not resolve, a refused TLS certificate, a peer that does not
// speak the protocol). The tracker of the sync engine implements it; the
// purgatory fetch records failing git remotes through it.
#include <optional>
#include <string_view>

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

}  // namespace vesk::sync
