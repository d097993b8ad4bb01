// Converted filters tested against stored records.
#include <gtest/gtest.h>

#include "store_support/events.hpp"
#include "varnel/src/store/lmdb/filter.hpp"

namespace {

using namespace varnel::store::lmdb;
using store_test::key_of;
using store_test::make_event;
namespace pn = platform::nostr;

pn::Filter tag_filter(char letter, std::set<std::string> values) {
  pn::Filter f;
  f.tags[letter] = std::move(values);
  return f;
}

TEST(DatabaseFilter, MatchEventTable) {
  pn::Filter empty_ids;
  empty_ids.ids.emplace();
  pn::Filter one_second;
  one_second.with_since(100).with_until(100);
  pn::Filter ep = tag_filter('e', {"x"});
  ep.tags['p'] = {"y"};
  pn::Filter upper_search;
  upper_search.with_search("HeLLo");
  pn::Filter long_search;
  long_search.with_search("hello world and more");
  pn::Filter empty_search;
  empty_search.with_search("");
  pn::Filter accented;
  accented.with_search("\xC3\x89");  // É
  pn::Filter author;
  author.add_author(key_of(2));
  pn::Filter kind;
  kind.add_kind(7);

  struct Case {
    const char* name;
    pn::Filter filter;
    pn::Event event;
    bool match;
  };
  std::vector<Case> cases = {
      {"empty ids list is no condition", empty_ids, make_event(1, 1, 5, 1), true},
      {"since == until, inside", one_second, make_event(1, 1, 100, 1), true},
      {"since == until, after", one_second, make_event(1, 1, 101, 1), false},
      {"since == until, before", one_second, make_event(1, 1, 99, 1), false},
      {"author", author, make_event(1, 2, 1, 1), true},
      {"other author", author, make_event(1, 3, 1, 1), false},
      {"kind", kind, make_event(1, 2, 1, 7), true},
      {"other kind", kind, make_event(1, 2, 1, 8), false},
      {"tag t=a", tag_filter('t', {"a"}), make_event(1, 1, 1, 1, {{"t", "a"}}), true},
      {"tag name case matters", tag_filter('t', {"a"}), make_event(1, 1, 1, 1, {{"T", "a"}}), false},
      {"two-letter name", tag_filter('t', {"a"}), make_event(1, 1, 1, 1, {{"tt", "a"}}), false},
      {"tag without value", tag_filter('t', {"a"}), make_event(1, 1, 1, 1, {{"t"}}), false},
      {"only the second element counts", tag_filter('t', {"a"}), make_event(1, 1, 1, 1, {{"t", "b", "a"}}), false},
      {"empty value set matches nothing", tag_filter('t', {}), make_event(1, 1, 1, 1, {{"t", "a"}}), false},
      {"e and p both present", ep, make_event(1, 1, 1, 1, {{"e", "x"}, {"p", "y"}}), true},
      {"e without p", ep, make_event(1, 1, 1, 1, {{"e", "x"}}), false},
      {"search folds ASCII case", upper_search, make_event(1, 1, 1, 1, {}, "say hello!"), true},
      {"search in upper-case content", upper_search, make_event(1, 1, 1, 1, {}, "SAY HELLO"), true},
      {"search longer than content", long_search, make_event(1, 1, 1, 1, {}, "hello"), false},
      {"empty search matches nothing", empty_search, make_event(1, 1, 1, 1, {}, ""), false},
      {"search through title tag", upper_search, make_event(1, 1, 1, 1, {{"title", "HELLO there"}}, "x"), true},
      {"search through description tag", upper_search, make_event(1, 1, 1, 1, {{"description", "hello"}}, "x"), true},
      {"not through Title", upper_search, make_event(1, 1, 1, 1, {{"Title", "hello"}}, "x"), false},
      {"not through title without value", upper_search, make_event(1, 1, 1, 1, {{"title"}}, "x"), false},
      {"not through other tags", upper_search, make_event(1, 1, 1, 1, {{"summary", "hello"}}, "x"), false},
      {"accented capital is not folded", accented, make_event(1, 1, 1, 1, {}, "\xC3\xA9"), false},
      {"accented capital matches itself", accented, make_event(1, 1, 1, 1, {}, "caf\xC3\x89"), true},
  };
  for (auto& c : cases) {
    auto df = DatabaseFilter::from(c.filter);
    EXPECT_EQ(df.match_event(DatabaseEvent::from(c.event)), c.match) << c.name;
    // The protocol library's own test agrees on every case.
    EXPECT_EQ(c.filter.match(c.event), c.match) << "library: " << c.name;
  }
}

TEST(DatabaseFilter, MatchContent) {
  EXPECT_TRUE(match_content("abc", "xxABCxx"));
  EXPECT_TRUE(match_content("a b", "A B"));
  EXPECT_FALSE(match_content("a b", "ab"));
  EXPECT_FALSE(match_content("", ""));
  EXPECT_FALSE(match_content("abcd", "abc"));
  EXPECT_TRUE(match_content("abc", "abc"));
}

}  // namespace
