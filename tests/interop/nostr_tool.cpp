// A small driver through which the Node.js interop tests reach our protocol
// layer: it reads one JSON array of requests on standard input and writes
// one JSON array of answers, in the same order, to standard output.
#include <boost/json.hpp>

#include <iostream>
#include <iterator>
#include <string>

#include "platform/nostr/nostr.hpp"

namespace bj = boost::json;
namespace pn = platform::nostr;

namespace {

std::string str(const bj::object& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

bj::object error(const platform::Error& e) { return {{"ok", false}, {"error", e.display()}}; }

std::vector<std::string> strings(const bj::object& o, const char* k) {
  std::vector<std::string> out;
  if (auto it = o.find(k); it != o.end() && it->value().is_array())
    for (const auto& v : it->value().get_array()) out.emplace_back(v.as_string());
  return out;
}

bj::array to_array(const std::vector<std::string>& v) {
  bj::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

bj::object handle(const bj::object& r) {
  auto op = str(r, "op");
  if (op == "verify") {
    // "text" is the event exactly as the other side wrote it.
    auto e = pn::Event::from_json(str(r, "text"));
    if (!e) return error(e.error());
    auto v = e->verify();
    if (!v) return error(v.error());
    return {{"ok", true}, {"id", e->id.hex()}, {"json", e->to_json()}};
  }
  if (op == "sign") {
    auto keys = pn::Keys::parse(str(r, "secret"));
    if (!keys) return error(keys.error());
    pn::Tags tags;
    for (const auto& t : r.at("tags").as_array()) {
      pn::Tag tag;
      for (const auto& s : t.as_array()) tag.emplace_back(s.as_string());
      tags.push_back(std::move(tag));
    }
    auto e = pn::EventBuilder(static_cast<pn::Kind>(r.at("kind").to_number<std::uint64_t>()), str(r, "content"))
                 .tags(std::move(tags))
                 .created_at(r.at("created_at").to_number<std::uint64_t>())
                 .sign(*keys);
    if (!e) return error(e.error());
    return {{"ok", true}, {"text", e->to_json()}};
  }
  if (op == "nip19_encode") {
    auto type = str(r, "type");
    platform::Result<std::string> out = std::string();
    if (type == "npub") {
      out = pn::encode_npub(*pn::PublicKey::from_hex(str(r, "hex")));
    } else if (type == "nsec") {
      out = pn::encode_nsec(*pn::SecretKey::from_hex(str(r, "hex")));
    } else if (type == "note") {
      out = pn::encode_note(*pn::EventId::from_hex(str(r, "hex")));
    } else if (type == "nprofile") {
      out = pn::encode_nprofile({*pn::PublicKey::from_hex(str(r, "pubkey")), strings(r, "relays")});
    } else if (type == "nevent") {
      pn::Nip19Event e{*pn::EventId::from_hex(str(r, "id")), strings(r, "relays"), std::nullopt, std::nullopt};
      if (r.contains("author")) e.author = *pn::PublicKey::from_hex(str(r, "author"));
      if (r.contains("kind")) e.kind = r.at("kind").to_number<std::uint32_t>();
      out = pn::encode_nevent(e);
    } else if (type == "naddr") {
      out = pn::encode_naddr({str(r, "identifier"), *pn::PublicKey::from_hex(str(r, "pubkey")),
                              r.at("kind").to_number<std::uint32_t>(), strings(r, "relays")});
    }
    if (!out) return error(out.error());
    return {{"ok", true}, {"text", *out}};
  }
  if (op == "nip19_decode") {
    auto d = pn::decode_nip19(str(r, "text"));
    if (!d) return error(d.error());
    return std::visit(
        [](const auto& v) -> bj::object {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, pn::PublicKey>) {
            return {{"ok", true}, {"type", "npub"}, {"hex", v.hex()}};
          } else if constexpr (std::is_same_v<T, pn::SecretKey>) {
            return {{"ok", true}, {"type", "nsec"}, {"hex", v.to_secret_hex()}};
          } else if constexpr (std::is_same_v<T, pn::EventId>) {
            return {{"ok", true}, {"type", "note"}, {"hex", v.hex()}};
          } else if constexpr (std::is_same_v<T, pn::Nip19Profile>) {
            return {{"ok", true}, {"type", "nprofile"}, {"pubkey", v.public_key.hex()}, {"relays", to_array(v.relays)}};
          } else if constexpr (std::is_same_v<T, pn::Nip19Event>) {
            bj::object o{{"ok", true}, {"type", "nevent"}, {"id", v.id.hex()}, {"relays", to_array(v.relays)}};
            if (v.author) o["author"] = v.author->hex();
            if (v.kind) o["kind"] = *v.kind;
            return o;
          } else {
            return {{"ok", true},           {"type", "naddr"},      {"identifier", v.identifier},
                    {"pubkey", v.author.hex()}, {"kind", v.kind}, {"relays", to_array(v.relays)}};
          }
        },
        *d);
  }
  return {{"ok", false}, {"error", "unknown op " + op}};
}

}  // namespace

int main() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  boost::system::error_code ec;
  auto v = bj::parse(input, ec);
  if (ec || !v.is_array()) {
    std::cerr << "expected a JSON array of requests\n";
    return 2;
  }
  bj::array out;
  for (const auto& r : v.as_array()) {
    try {
      out.emplace_back(handle(r.as_object()));
    } catch (const std::exception& e) {
      // A malformed request from the test itself, not from the layer.
      out.emplace_back(bj::object{{"ok", false}, {"error", std::string("bad request: ") + e.what()}});
    }
  }
  std::cout << bj::serialize(out) << "\n";
  return 0;
}
