#include "platform/nostr/nip19.hpp"

#include <openssl/crypto.h>

#include "platform/nostr/bech32.hpp"
#include "platform/nostr/keys.hpp"

namespace platform::nostr {

namespace {
enum : std::uint8_t { kSpecial = 0, kRelay = 1, kAuthor = 2, kKind = 3 };

Result<bech32::Decoded> decode_with(std::string_view text, std::string_view hrp) {
  auto d = bech32::decode(text);
  if (!d) return fail(std::move(d).error().context("invalid " + std::string(hrp)));
  if (d->hrp != hrp)
    return fail("expected prefix " + std::string(hrp) + ", got " + d->hrp, ErrorKind::InvalidInput);
  return d;
}

template <class T>
Result<T> decode_32(std::string_view text, std::string_view hrp) {
  VESK_TRY(auto d, decode_with(text, hrp));
  if (d.data.size() != 32)
    return fail(std::string(hrp) + " must hold 32 bytes, got " + std::to_string(d.data.size()),
                ErrorKind::InvalidInput);
  return T::from_bytes(d.data.data());
}

void put_tlv(std::vector<std::uint8_t>& out, std::uint8_t type, const std::uint8_t* p, std::size_t n) {
  out.push_back(type);
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), p, p + n);
}
Result<void> put_relays(std::vector<std::uint8_t>& out, const std::vector<std::string>& relays) {
  for (const auto& r : relays) {
    if (r.size() > 255) return fail("relay URL is longer than 255 bytes", ErrorKind::InvalidInput);
    put_tlv(out, kRelay, reinterpret_cast<const std::uint8_t*>(r.data()), r.size());
  }
  return {};
}
void put_kind(std::vector<std::uint8_t>& out, std::uint32_t kind) {
  std::uint8_t b[4] = {static_cast<std::uint8_t>(kind >> 24), static_cast<std::uint8_t>(kind >> 16),
                       static_cast<std::uint8_t>(kind >> 8), static_cast<std::uint8_t>(kind)};
  put_tlv(out, kKind, b, 4);
}

struct Tlv {
  std::uint8_t type;
  std::string_view value;
};

Result<std::vector<Tlv>> split_tlv(const std::vector<std::uint8_t>& data) {
  std::vector<Tlv> out;
  std::size_t i = 0;
  while (i < data.size()) {
    if (data.size() - i < 2) return fail("truncated TLV record", ErrorKind::InvalidInput);
    std::uint8_t t = data[i], l = data[i + 1];
    if (data.size() - i - 2 < l) return fail("truncated TLV record", ErrorKind::InvalidInput);
    out.push_back({t, std::string_view(reinterpret_cast<const char*>(data.data() + i + 2), l)});
    i += 2 + l;
  }
  return out;
}

Result<std::array<std::uint8_t, 32>> tlv_32(const Tlv& t, const char* what) {
  if (t.value.size() != 32)
    return fail(std::string(what) + " must hold 32 bytes, got " + std::to_string(t.value.size()),
                ErrorKind::InvalidInput);
  std::array<std::uint8_t, 32> b;
  std::memcpy(b.data(), t.value.data(), 32);
  return b;
}

Result<std::uint32_t> tlv_kind(const Tlv& t) {
  if (t.value.size() != 4)
    return fail("kind must hold 4 bytes, got " + std::to_string(t.value.size()), ErrorKind::InvalidInput);
  auto u = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(t.value[i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}
}  // namespace

std::string encode_npub(const PublicKey& key) { return bech32::encode("npub", key.bytes); }
std::string encode_nsec(const SecretKey& key) { return bech32::encode("nsec", key.bytes()); }
std::string encode_note(const EventId& id) { return bech32::encode("note", id.bytes); }

Result<std::string> encode_nprofile(const Nip19Profile& p) {
  std::vector<std::uint8_t> d;
  put_tlv(d, kSpecial, p.public_key.data(), 32);
  VESK_TRY_VOID(put_relays(d, p.relays));
  return bech32::encode("nprofile", d);
}

Result<std::string> encode_nevent(const Nip19Event& e) {
  std::vector<std::uint8_t> d;
  put_tlv(d, kSpecial, e.id.data(), 32);
  VESK_TRY_VOID(put_relays(d, e.relays));
  if (e.author) put_tlv(d, kAuthor, e.author->data(), 32);
  if (e.kind) put_kind(d, *e.kind);
  return bech32::encode("nevent", d);
}

Result<std::string> encode_naddr(const Nip19Address& a) {
  std::vector<std::uint8_t> d;
  if (a.identifier.size() > 255) return fail("naddr identifier is longer than 255 bytes", ErrorKind::InvalidInput);
  put_tlv(d, kSpecial, reinterpret_cast<const std::uint8_t*>(a.identifier.data()), a.identifier.size());
  VESK_TRY_VOID(put_relays(d, a.relays));
  put_tlv(d, kAuthor, a.author.data(), 32);
  put_kind(d, a.kind);
  return bech32::encode("naddr", d);
}

Result<PublicKey> decode_npub(std::string_view text) { return decode_32<PublicKey>(text, "npub"); }
Result<EventId> decode_note(std::string_view text) { return decode_32<EventId>(text, "note"); }

Result<SecretKey> decode_nsec(std::string_view text) {
  VESK_TRY(auto d, decode_with(text, "nsec"));
  if (d.data.size() != 32) {
    OPENSSL_cleanse(d.data.data(), d.data.size());
    return fail("nsec must hold 32 bytes", ErrorKind::InvalidInput);
  }
  std::array<std::uint8_t, 32> b;
  std::memcpy(b.data(), d.data.data(), 32);
  OPENSSL_cleanse(d.data.data(), d.data.size());
  auto k = SecretKey::from_bytes(b);
  OPENSSL_cleanse(b.data(), b.size());
  return k;
}

Result<Nip19Profile> decode_nprofile(std::string_view text) {
  VESK_TRY(auto d, decode_with(text, "nprofile"));
  VESK_TRY(auto tlvs, split_tlv(d.data));
  Nip19Profile p;
  bool have_key = false;
  for (const auto& t : tlvs) {
    if (t.type == kSpecial && !have_key) {
      VESK_TRY(auto b, tlv_32(t, "nprofile public key"));
      p.public_key = PublicKey(b);
      have_key = true;
    } else if (t.type == kRelay) {
      p.relays.emplace_back(t.value);
    }
  }
  if (!have_key) return fail("nprofile has no public key", ErrorKind::InvalidInput);
  return p;
}

Result<Nip19Event> decode_nevent(std::string_view text) {
  VESK_TRY(auto d, decode_with(text, "nevent"));
  VESK_TRY(auto tlvs, split_tlv(d.data));
  Nip19Event e;
  bool have_id = false;
  for (const auto& t : tlvs) {
    if (t.type == kSpecial && !have_id) {
      VESK_TRY(auto b, tlv_32(t, "nevent id"));
      e.id = EventId(b);
      have_id = true;
    } else if (t.type == kRelay) {
      e.relays.emplace_back(t.value);
    } else if (t.type == kAuthor && !e.author) {
      VESK_TRY(auto b, tlv_32(t, "nevent author"));
      e.author = PublicKey(b);
    } else if (t.type == kKind && !e.kind) {
      VESK_TRY(auto k, tlv_kind(t));
      e.kind = k;
    }
  }
  if (!have_id) return fail("nevent has no event id", ErrorKind::InvalidInput);
  return e;
}

Result<Nip19Address> decode_naddr(std::string_view text) {
  VESK_TRY(auto d, decode_with(text, "naddr"));
  VESK_TRY(auto tlvs, split_tlv(d.data));
  Nip19Address a;
  bool have_id = false, have_author = false, have_kind = false;
  for (const auto& t : tlvs) {
    if (t.type == kSpecial && !have_id) {
      a.identifier = std::string(t.value);
      have_id = true;
    } else if (t.type == kRelay) {
      a.relays.emplace_back(t.value);
    } else if (t.type == kAuthor && !have_author) {
      VESK_TRY(auto b, tlv_32(t, "naddr author"));
      a.author = PublicKey(b);
      have_author = true;
    } else if (t.type == kKind && !have_kind) {
      VESK_TRY(auto k, tlv_kind(t));
      a.kind = k;
      have_kind = true;
    }
  }
  if (!have_id) return fail("naddr has no identifier", ErrorKind::InvalidInput);
  if (!have_author) return fail("naddr has no author", ErrorKind::InvalidInput);
  if (!have_kind) return fail("naddr has no kind", ErrorKind::InvalidInput);
  return a;
}

Result<Nip19> decode_nip19(std::string_view text) {
  auto sep = text.rfind('1');
  std::string hrp(text.substr(0, sep == std::string_view::npos ? 0 : sep));
  for (auto& c : hrp)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  auto wrap = [](auto r) -> Result<Nip19> {
    if (!r) return fail(std::move(r).error());
    return Nip19(std::move(*r));
  };
  if (hrp == "npub") return wrap(decode_npub(text));
  if (hrp == "nsec") return wrap(decode_nsec(text));
  if (hrp == "note") return wrap(decode_note(text));
  if (hrp == "nprofile") return wrap(decode_nprofile(text));
  if (hrp == "nevent") return wrap(decode_nevent(text));
  if (hrp == "naddr") return wrap(decode_naddr(text));
  return fail("unknown NIP-19 prefix \"" + hrp + "\"", ErrorKind::InvalidInput);
}

Result<PublicKey> parse_public_key(std::string_view text) {
  if (text.starts_with("npub1")) return decode_npub(text);
  auto k = PublicKey::from_hex(text);
  if (!k) return fail(std::move(k).error().context("invalid public key"));
  return k;
}

}  // namespace platform::nostr
