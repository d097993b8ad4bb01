// A REQ's stored events as relay messages, written by the store from its
// records: the same events in the same order as query() gives, each the
// prefix, the event's own JSON and "]", escapes included, for both stores.
#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "store_support/backends.hpp"

namespace {

using namespace store_test;
namespace asio = boost::asio;
namespace pn = platform::nostr;

class EncodedQuery : public ::testing::TestWithParam<Backend> {
 protected:
  Runner rt_{4};
};

TEST_P(EncodedQuery, MessagesMatchTheQuerysEvents) {
  TempDir dir;
  auto db = open_store(rt_, GetParam(), dir);
  // Enough events for a window the LMDB store shares with helper threads.
  const std::string awkward = "quote \" backslash \\ newline \n tab \t bell \x07 del \x7f \xc3\xa9 </script>";
  std::vector<pn::EventId> some_ids;
  for (int i = 0; i < 300; ++i) {
    pn::Tags tags = {{"p", key_of(static_cast<std::uint8_t>(i % 3)).hex()}, {"t", i % 2 ? awkward : ""}};
    if (i % 5 == 0) tags.push_back({"single"});
    auto e = make_event(static_cast<std::uint8_t>(i % 250 + 1), static_cast<std::uint8_t>(0xA0 + i % 4),
                        1000 + static_cast<std::uint64_t>(i), i % 7 == 0 ? 7 : 1, std::move(tags),
                        i % 3 ? awkward + std::to_string(i) : std::string());
    e.id.bytes[0] = static_cast<std::uint8_t>(i / 250 + 1);
    if (i % 60 == 0) some_ids.push_back(e.id);
    auto saved = rt_.run(db->save_event(e));
    ASSERT_TRUE(saved && saved->is_success());
  }
  pn::Filter ids;
  for (const auto& id : some_ids) ids.add_id(id);
  ids.limit = 3;
  const std::vector<std::pair<const char*, pn::Filter>> filters = {
      {"kinds", pn::Filter().add_kind(1).with_limit(500)},
      {"ids, fewer than listed", ids},
      {"author+kind", pn::Filter().add_author(key_of(0xA1)).add_kind(1).with_limit(40)},
      {"#p", pn::Filter().add_tag('p', key_of(2).hex()).with_limit(500)},
      {"nothing matches", pn::Filter().add_kind(9)},
  };
  const std::string prefix = "[\"EVENT\",\"sub \\\"1\\\"\",";
  for (const auto& [name, f] : filters) {
    SCOPED_TRACE(name);
    auto events = rt_.run(db->query(f));
    ASSERT_TRUE(events);
    corvex::EncodedEvents got;
    auto encode = [&]() -> asio::awaitable<corvex::Result<void>> {
      auto r = co_await db->query_encoded(f, prefix, got);
      co_return r;
    };
    auto r = rt_.run(encode());
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(got.size(), events->size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, (*events)[i].id);
      EXPECT_EQ(got[i].message, prefix + (*events)[i].to_json() + "]") << "event " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, EncodedQuery, ::testing::Values(Backend::Lmdb, Backend::Memory),
                         [](const auto& info) { return info.param == Backend::Lmdb ? "Lmdb" : "Memory"; });

}  // namespace
