// The in-memory facade under concurrent callers: saves that queue behind a
// held lock are applied one by one, in full, and each caller gets the answer
// for its own event.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "pellam/memory_database.hpp"
#include "store_support/events.hpp"
#include "store_support/runner.hpp"

namespace {

using namespace store_test;
using corvex::RejectedReason;
namespace asio = boost::asio;

pn::Event numbered(std::uint32_t n, std::uint8_t author, std::uint16_t kind, pn::Tags tags = {}) {
  pn::Event e = make_event(0, author, 1000 + n, kind, std::move(tags));
  for (int i = 0; i < 4; ++i) e.id.bytes[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return e;
}

// Many callers race: each of 200 events is saved by every one of 16
// producers, each producer also writes its own version of one replaceable
// event, while readers query throughout. Every event is stored once, exactly
// one caller per id hears Success, the newest replaceable version is the one
// kept, and no answer is lost (every co_await returns).
TEST(MemoryDatabase, ConcurrentSavesAreAppliedOnceAndAnsweredEach) {
  Runner rt(8);
  pellam::MemoryDatabase db(pellam::MemoryStore::make_default());
  constexpr int kProducers = 16;
  constexpr std::uint32_t kEvents = 200;
  std::mutex mu;
  std::map<std::uint32_t, int> successes;
  std::map<std::string, int> rejections;
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};

  auto producer = [&](int p) -> asio::awaitable<void> {
    for (std::uint32_t i = 0; i < kEvents; ++i) {
      std::uint32_t n = (i + static_cast<std::uint32_t>(p) * 13) % kEvents;  // different orders
      pn::Tags tags = {{"t", "race"}};
      pn::Event e = numbered(n, 0xA1, 1, std::move(tags));
      auto r = co_await db.save_event(e);
      if (!r) {
        ++failures;
        continue;
      }
      std::lock_guard lk(mu);
      if (r->is_success()) ++successes[n];
      else ++rejections[std::string(corvex::debug_name(*r->rejected_reason()))];
    }
    // One version of a replaceable event per producer; the newest must win.
    auto version = numbered(10000 + static_cast<std::uint32_t>(p), 0xB2, 0);
    auto r = co_await db.save_event(version);
    if (!r) ++failures;
  };
  auto reader = [&]() -> asio::awaitable<void> {
    while (writing) {
      pn::Filter f = pn::Filter().add_tag('t', "race").with_limit(50);
      auto q = co_await db.query(std::move(f));
      if (!q || q->size() > 50) ++failures;
    }
  };

  std::vector<std::future<void>> running;
  for (int i = 0; i < 3; ++i) running.push_back(asio::co_spawn(rt.context(), reader(), asio::use_future));
  std::vector<std::future<void>> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.push_back(asio::co_spawn(rt.context(), producer(p), asio::use_future));
  for (auto& f : producers) ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  writing = false;
  for (auto& f : running) f.get();

  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(successes.size(), kEvents);
  for (const auto& [n, count] : successes) EXPECT_EQ(count, 1) << "event " << n;
  EXPECT_EQ(rejections["Duplicate"], static_cast<int>(kEvents) * (kProducers - 1));
  auto stored = rt.run(db.count(pn::Filter().add_tag('t', "race")));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, kEvents);
  auto current = rt.run(db.query(pn::Filter().add_author(key_of(0xB2)).add_kind(0)));
  ASSERT_TRUE(current);
  ASSERT_EQ(current->size(), 1u);
  EXPECT_EQ(current->front().created_at, 1000u + 10000u + kProducers - 1);
}

}  // namespace
