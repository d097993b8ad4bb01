// Event JSON: reading never crashes, and what reads writes back to a text
// that reads as the same event, with the length json_size() announces.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "check.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/nip40.hpp"
#include "platform/nostr/tags.hpp"

namespace pn = platform::nostr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto e = pn::Event::from_json(text);

  // The direct text reader agrees with the document-based reader.
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(text, ec);
  if (ec) {
    FUZZ_CHECK(!e.has_value());
  } else {
    auto via_doc = pn::Event::from_json(doc);
    FUZZ_CHECK(e.has_value() == via_doc.has_value());
    if (e) FUZZ_CHECK(*e == *via_doc);
    else FUZZ_CHECK(e.error().message() == via_doc.error().message());
  }
  if (!e) return 0;
  auto json = e->to_json();
  FUZZ_CHECK(json.size() == e->json_size());
  auto back = pn::Event::from_json(json);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == *e);
  (void)e->verify();
  (void)pn::coordinate(*e);
  (void)pn::event_id_tags(e->tags);
  (void)pn::coordinate_tags(e->tags);
  (void)pn::expiration(*e);
  return 0;
}
