// NIP-19 texts, relay URLs, coordinates and prefixed messages: parsing never
// crashes, and what parses encodes back to a text that parses the same.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "check.hpp"
#include "platform/nostr/message.hpp"
#include "platform/nostr/nip19.hpp"
#include "platform/nostr/relay_url.hpp"
#include "platform/nostr/tags.hpp"

namespace pn = platform::nostr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto d = pn::decode_nip19(text)) {
    std::visit(
        [](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, pn::PublicKey>) {
            FUZZ_CHECK(*pn::decode_npub(pn::encode_npub(v)) == v);
          } else if constexpr (std::is_same_v<T, pn::EventId>) {
            FUZZ_CHECK(*pn::decode_note(pn::encode_note(v)) == v);
          } else if constexpr (std::is_same_v<T, pn::Nip19Profile>) {
            auto back = pn::decode_nprofile(*pn::encode_nprofile(v));
            FUZZ_CHECK(back.has_value() && back->public_key == v.public_key);
          } else if constexpr (std::is_same_v<T, pn::Nip19Event>) {
            auto back = pn::decode_nevent(*pn::encode_nevent(v));
            FUZZ_CHECK(back.has_value() && back->id == v.id && back->author == v.author && back->kind == v.kind);
          } else if constexpr (std::is_same_v<T, pn::Nip19Address>) {
            auto back = pn::decode_naddr(*pn::encode_naddr(v));
            FUZZ_CHECK(back.has_value() && back->author == v.author && back->kind == v.kind);
          }
        },
        *d);
  }
  if (auto u = pn::RelayUrl::parse(text)) {
    auto again = pn::RelayUrl::parse(u->normalized());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *u);
    FUZZ_CHECK(again->normalized() == u->normalized());
    auto shown = pn::RelayUrl::parse(u->to_string());
    FUZZ_CHECK(shown.has_value() && *shown == *u);
  }
  if (auto c = pn::Coordinate::parse(text)) {
    auto back = pn::Coordinate::parse(c->to_string());
    FUZZ_CHECK(back.has_value() && *back == *c);
  }
  auto p = pn::split_prefixed(text);
  if (p.prefix) {
    FUZZ_CHECK(pn::split_prefixed(pn::join_prefixed(*p.prefix, p.message)) == p);
  }
  return 0;
}
