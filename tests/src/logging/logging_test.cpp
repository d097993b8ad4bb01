#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>

#include "platform/base/log_targets.hpp"
#include "src/logging/filter.hpp"
#include "src/logging/output.hpp"

namespace vesk::logging {
namespace {

using platform::log::Level;

TEST(Logging, EffectiveFilter) {
  const std::pair<std::string, std::string> cases[] = {
      {" INFO ", "warn,vesk_quorl=info"},
      {"Off", "warn,vesk_quorl=off"},
      {"trace", "warn,vesk_quorl=trace"},
      {"info,vesk_quorl::git=debug", "info,vesk_quorl::git=debug"},
      {"vesk_quorl=trace", "vesk_quorl=trace"},
      {"verbose", "verbose"},
      {" Info,x=debug ", " Info,x=debug "},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(effective_log_filter(in), out) << in;
}

TEST(Logging, MostSpecificTargetDecides) {
  struct Case {
    std::string filter;
    Level level;
    std::string target;
    bool enabled;
  };
  std::vector<Case> cases = {
      {"warn,vesk_quorl=info", Level::Info, "vesk_quorl::git", true},
      {"warn,vesk_quorl=info", Level::Debug, "vesk_quorl::git", false},
      {"warn,vesk_quorl=info", Level::Info, "platform::relay::connection", false},
      {"warn,vesk_quorl=info", Level::Warn, "platform::relay::connection", true},
      {"info,vesk_quorl::sync=debug", Level::Debug, "vesk_quorl::sync::relay", true},
      {"info,vesk_quorl::sync=debug", Level::Debug, "vesk_quorl::git", false},
      {"vesk_quorl::sync=debug,info", Level::Info, "vesk_quorl::git", true},
      {"debug,vesk_quorl=off", Level::Error, "vesk_quorl", false},
      {"debug,vesk_quorl=off,vesk_quorl::http=warn", Level::Warn, "vesk_quorl::http", true},
      {"vesk_quorl=trace", Level::Error, "other", false},
      // Unparsable directives are skipped; the rest apply.
      {"vesk_quorl=loud,warn", Level::Warn, "vesk_quorl", true},
      {"vesk_quorl=loud,warn", Level::Info, "vesk_quorl", false},
      // Nothing valid left: errors only.
      {"", Level::Error, "vesk_quorl", true},
      {"", Level::Warn, "vesk_quorl", false},
      {"verbose", Level::Trace, "verbose::x", true},
      {"verbose", Level::Error, "vesk_quorl", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.filter + " " + tc.target);
    EXPECT_EQ(LogFilter::parse(tc.filter).enabled(tc.level, tc.target), tc.enabled);
  }
}

TEST(Logging, DropsRoutineDisconnectsAndRedactsRelayPayloads) {
  std::vector<std::string> lines;
  LogOutput out(LogFilter::parse("trace"), false, [&](std::string_view l) { lines.emplace_back(l); });
  const std::string both = "Can't handle websocket msg: WebSocket protocol error: Connection reset without closing handshake";
  const std::string relay(platform::log::kRelayServerConnectionTarget);
  const std::string pool(platform::log::kRelayPoolRelayTarget);
  std::vector<platform::log::Field> msg{platform::log::field("msg", "[\"EVENT\",{...}]"),
                                        platform::log::field("relay", "wss://r.example")};

  out.write(Level::Warn, relay, both, {});
  out.write(Level::Warn, relay, "Can't handle websocket msg: something else", {});
  out.write(Level::Warn, "vesk_quorl::http", both, {});
  out.write(Level::Debug, pool, "Received message", msg);
  out.write(Level::Debug, "vesk_quorl::sync", "Received message", msg);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("something else"), std::string::npos);
  EXPECT_NE(lines[1].find("vesk_quorl::http: " + both), std::string::npos);
  EXPECT_NE(lines[2].find("msg=\"[relay payload omitted]\" relay=\"wss://r.example\""), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("msg=\"[\\\"EVENT\\\",{...}]\""), std::string::npos) << lines[3];
}

TEST(Logging, LineLayoutWithoutColour) {
  auto line = format_line(Level::Info, "vesk_quorl::git", "Created repository",
                          std::vector{platform::log::field("path", "/a b"), platform::log::field("count", 3)}, false,
                          rfc3339_now());
  std::regex shape(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO vesk_quorl::git: Created repository path="/a b" count=3\n$)");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  EXPECT_NE(format_line(Level::Error, "t", "m", {}, true, "ts").find("\x1b["), std::string::npos);
}

}  // namespace
}  // namespace vesk::logging
