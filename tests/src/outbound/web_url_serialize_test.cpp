#include <gtest/gtest.h>

#include "src/outbound/web_url.hpp"

namespace vesk::outbound {
namespace {

TEST(WebUrl, SerializesNormalisedAndReadsBackTheSame) {
  struct Case {
    std::string url;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"WSS://Relay.Example.org:443", "wss://relay.example.org/"},
      {"ws://h.example:8080/a/./b/../c?x=1#top", "ws://h.example:8080/a/c?x=1#top"},
      {"https://u:p@h.example/", "https://u:p@h.example/"},
      {"https://u@h.example", "https://u@h.example/"},
      {"http://[0:0::1]:81/", "http://[::1]:81/"},
      {"http://0x7f.1/a b", "http://127.0.0.1/a%20b"},
      {"foo://host/x", "foo://host/x"},
      {"foo:///x", "foo:///x"},
      {"mailto:a@b.example", "mailto:a@b.example"},
  };
  for (const auto& c : cases) {
    auto url = WebUrl::parse(c.url);
    ASSERT_TRUE(url.has_value()) << c.url;
    EXPECT_EQ(url->serialize(), c.text) << c.url;
    auto again = WebUrl::parse(url->serialize());
    ASSERT_TRUE(again.has_value()) << c.text;
    EXPECT_EQ(again->serialize(), c.text);
  }
}

}  // namespace
}  // namespace vesk::outbound
