// Client messages: parsing never crashes; filters and events that parse are
// written back to texts that parse to the same values.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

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
  (void)pn::parse_relay_message(text);
  auto m = pn::parse_client_message(text);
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
