// Client messages: parsing never crashes; filters and events that parse are
// written back to texts that parse to the same values.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "check.hpp"
#include "platform/nostr/message.hpp"

namespace pn = platform::nostr;

namespace {
void check_filters(const std::vector<pn::Filter>& fs, const pn::Event* probe) {
  for (const auto& f : fs) {
    auto text = f.to_json();
    auto back = pn::Filter::from_json(text);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == f);
    FUZZ_CHECK(back->to_json() == text);
    if (probe) (void)f.match(*probe);
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)pn::hint_client_message(text);
  auto m = pn::parse_client_message(text);

  // Event messages read without a document agree with the document.
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(text, ec);
  if (ec) {
    FUZZ_CHECK(!m.has_value());
  } else if (m && std::holds_alternative<pn::ClientEvent>(*m)) {
    const auto& a = doc.as_array();
    FUZZ_CHECK(a.size() == 2);
    auto e = pn::Event::from_json(a[1]);
    FUZZ_CHECK(e.has_value() && *e == std::get<pn::ClientEvent>(*m).event);
  }
  auto rm = pn::parse_relay_message(text);
  if (ec) FUZZ_CHECK(!rm.has_value());
  if (!ec && rm && std::holds_alternative<pn::RelayEvent>(*rm)) {
    const auto& a = doc.as_array();
    FUZZ_CHECK(a.size() >= 3 && a[1].is_string());
    FUZZ_CHECK(std::string_view(a[1].get_string()) == std::get<pn::RelayEvent>(*rm).subscription_id);
    auto e = pn::Event::from_json(a[2]);
    FUZZ_CHECK(e.has_value() && *e == std::get<pn::RelayEvent>(*rm).event);
  }
  if (!m) return 0;
  static pn::Event probe = [] {
    pn::Event e;
    e.kind = 1;
    e.tags = {{"t", "a"}, {"title", "Hello"}};
    e.content = "hello world";
    return e;
  }();
  std::visit(
      [&](const auto& msg) {
        using T = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<T, pn::ClientReq>) {
          check_filters(msg.filters, &probe);
          auto again = pn::parse_client_message(pn::client_req(msg.subscription_id, msg.filters));
          FUZZ_CHECK(again.has_value());
        } else if constexpr (std::is_same_v<T, pn::ClientCount>) {
          check_filters(msg.filters, &probe);
        } else if constexpr (std::is_same_v<T, pn::ClientEvent> || std::is_same_v<T, pn::ClientAuth>) {
          auto again = pn::parse_client_message(pn::client_event(msg.event));
          FUZZ_CHECK(again.has_value());
          FUZZ_CHECK(std::get<pn::ClientEvent>(*again).event == msg.event);
          (void)probe;
        } else if constexpr (std::is_same_v<T, pn::ClientNegOpen>) {
          check_filters({msg.filter}, &probe);
        }
      },
      *m);
  return 0;
}
