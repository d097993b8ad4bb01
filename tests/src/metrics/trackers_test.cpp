#include "src/metrics/trackers.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/base/log.hpp"
#include "src/metrics/text_format.hpp"

using namespace vesk::metrics;
namespace ip = boost::asio::ip;

namespace {
struct WarnCounter : platform::log::Sink {
  std::mutex mu;
  std::vector<std::string> messages;
  bool enabled(platform::log::Level level, std::string_view) const override {
    return level >= platform::log::Level::Warn;
  }
  void write(platform::log::Level, std::string_view, std::string_view message,
             std::span<const platform::log::Field>) override {
    std::lock_guard lk(mu);
    messages.emplace_back(message);
  }
};
}  // namespace

TEST(ConnectionTracker, FlagsAnAddressOnceAtTheThresholdAndForgetsItWhenItLeaves) {
  auto sink = std::make_shared<WarnCounter>();
  platform::log::install(sink);
  Registry reg;
  ConnectionTracker t(1, reg);
  auto a = ip::make_address("192.0.2.1");
  auto v6 = ip::make_address("2001:db8::1");
  struct Step {
    bool connect;
    ip::address who;
    double active, unique, flagged;
    std::size_t warnings;
  } steps[] = {
      {true, a, 1, 1, 0, 0},   // a new address is never compared with the threshold
      {true, a, 2, 1, 1, 1},   // the second concurrent one flags it
      {true, a, 3, 1, 1, 1},   // no second warning
      {true, v6, 4, 2, 1, 1},  // another address, another entry
      {false, a, 3, 2, 1, 1},
      {false, a, 2, 2, 1, 1},
      {false, a, 1, 1, 0, 1},  // the flagged entry is gone
      {true, a, 2, 2, 0, 1},   // and comes back unflagged
      {false, ip::make_address("192.0.2.99"), 2, 2, 0, 1},  // unknown address: nothing changes
  };
  int i = 0;
  for (const auto& s : steps) {
    if (s.connect) t.on_connect(s.who);
    else t.on_disconnect(s.who);
    EXPECT_EQ(t.active(), s.active) << "step " << i;
    EXPECT_EQ(t.unique(), s.unique) << "step " << i;
    EXPECT_EQ(t.flagged(), s.flagged) << "step " << i;
    EXPECT_EQ(sink->messages.size(), s.warnings) << "step " << i;
    ++i;
  }
  platform::log::install(nullptr);
  EXPECT_EQ(sink->messages.at(0), "Potential abuse detected: IP exceeded connection threshold");
}

TEST(ConnectionTracker, ThresholdTenFlagsAtTheTenthConnection) {
  Registry reg;
  ConnectionTracker t(10, reg);
  auto a = ip::make_address("127.0.0.1");
  for (int i = 1; i <= 9; ++i) t.on_connect(a);
  EXPECT_EQ(t.flagged(), 0);
  t.on_connect(a);
  EXPECT_EQ(t.flagged(), 1);
}

TEST(BandwidthTracker, RanksAtMostOncePerIntervalAndOnlyTheTopN) {
  Registry reg;
  BandwidthTracker t(reg, 2, std::chrono::seconds(60));
  t.add_bytes("a", 10);
  t.add_bytes("b", 30);
  t.add_bytes("c", 20);
  const std::uint64_t s = 1'000'000'000;
  EXPECT_FALSE(t.maybe_refresh_at(59 * s));  // first refresh only after the interval
  EXPECT_EQ(encode_text(reg.gather()).find("vesk_git_top_repos_bytes"), std::string::npos);
  EXPECT_TRUE(t.maybe_refresh_at(60 * s));
  EXPECT_FALSE(t.maybe_refresh_at(60 * s));  // a racing second gate loses
  auto text = encode_text(reg.gather());
  EXPECT_NE(text.find("vesk_git_top_repos_bytes{repo=\"b\"} 30\n"), std::string::npos) << text;
  EXPECT_NE(text.find("vesk_git_top_repos_bytes{repo=\"c\"} 20\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("repo=\"a\""), std::string::npos) << text;

  t.add_bytes("a", 100);  // a enters the ranking and c leaves it at the next refresh
  EXPECT_FALSE(t.maybe_refresh_at(119 * s));
  EXPECT_TRUE(t.maybe_refresh_at(120 * s));
  text = encode_text(reg.gather());
  EXPECT_NE(text.find("repo=\"a\"} 110\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("repo=\"c\""), std::string::npos) << text;
}
