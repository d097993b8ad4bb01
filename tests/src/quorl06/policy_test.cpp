// Which pull-request events name this relay's /prs/ endpoint, and for which
// identifiers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/quorl06/paths.hpp"
#include "src/quorl06/policy.hpp"

namespace pn = platform::nostr;
namespace policy = vesk::quorl06::policy;

namespace {

// The owner of the announcement, as named in a tags. It is not the author of the pull request,
// whose npub is what the clone URLs carry.
const std::string kOwnerHex(64, 'a');

// Only author, kind and tags are filled in; the event is never signed, so the policy functions are
// tested on these three fields alone. The default kind is a pull request.
pn::Event pr(const pn::PublicKey& author, pn::Tags tags, pn::Kind kind = 1618) {
  pn::Event e;
  e.pubkey = author;
  e.kind = kind;
  e.tags = std::move(tags);
  return e;
}

// a_tag("demo") gives the value "30617:", the 64 digits of the owner, then ":demo".
pn::Tag a_tag(const std::string& identifier) { return {"a", "30617:" + kOwnerHex + ":" + identifier}; }

}  // namespace

// The first five tags yield a value and the other eight yield nothing; a malformed tag is passed
// over without stopping the ones after it.
TEST(CollectATagDValues, TakesTheIdentifierOfWellFormedAnnouncementAddresses) {
  const pn::Tags tags = {
      {"a", "30617:" + kOwnerHex + ":one"},
      {"a", "30617:" + std::string(64, 'F') + ":two"},
      {"a", "30617:" + kOwnerHex + ":one"},                 // duplicates kept
      {"a", "30617:" + kOwnerHex + ":with:colons"},         // the rest after the second ':'
      {"a", "30617:" + kOwnerHex + ":  spaced "},           // not trimmed
      {"a", "30617:" + kOwnerHex + ":"},                    // empty identifier
      {"a", "30617:" + std::string(63, 'a') + ":short"},    // 63-digit key
      {"a", "30617:" + std::string(63, 'a') + "g:nonhex"},  // non-hex key
      {"a", "30618:" + kOwnerHex + ":state"},               // another kind
      {"a", "30617:" + kOwnerHex},                          // two parts
      {"a"},                                                // no value
      {"A", "30617:" + kOwnerHex + ":upper"},               // tag name is exact
      {"e", "30617:" + kOwnerHex + ":other"},
  };
  // Comparing vectors fixes the order as well: values come in tag order, with "one" listed twice.
  // For "with:colons" only the first two colons separate fields.
  EXPECT_EQ(policy::collect_a_tag_d_values(tags),
            (std::vector<std::string>{"one", "two", "one", "with:colons", "  spaced "}));
}

TEST(CloneUrlPrsIdentifierForRelay, MatchesOnlyThisRelaysEndpointForTheAuthor) {
  // Both keys are generated on each run, so the expected URLs have to be built from the encoded
  // npub and cannot be literals.
  const auto author = pn::Keys::generate().public_key();
  const auto other = pn::Keys::generate().public_key();
  const std::string npub = pn::encode_npub(author);
  // An empty identifier means that the URL does not name this relay's endpoint for the author;
  // service is the relay's own address in the forms a caller may pass.
  struct Case {
    std::string url;
    std::string service;
    std::optional<std::string> identifier;
  };
  // Most rows change one part of the first URL, so a wrong result points at one rule. The path is
  // split before it is decoded: "..%2F..%2Fx.git" is one segment, loses ".git" and then becomes
  // "../../x". Decoded first, it would have too many segments and match nothing. "bad%FF" keeps
  // its escape because the byte FF is not valid UTF-8.
  const Case cases[] = {
      {"https://relay.example/prs/" + npub + "/demo.git", "relay.example", "demo"},
      {"http://relay.example/prs/" + npub + "/demo.git", "relay.example", "demo"},
      // Scheme and host in any case, trailing '/' ignored.
      {"HTTPS://RELAY.EXAMPLE/prs/" + npub + "/demo.git/", "relay.example", "demo"},
      {"https://relay.example/PRS/" + npub + "/demo.git", "relay.example", std::nullopt},
      // The service address may carry a scheme and a trailing '/'.
      {"https://relay.example/prs/" + npub + "/demo.git", "https://relay.example/", "demo"},
      // A base path: only URLs below it.
      {"https://relay.example/git/prs/" + npub + "/demo.git", "relay.example/git", "demo"},
      {"https://relay.example/prs/" + npub + "/demo.git", "relay.example/git", std::nullopt},
      // A port is part of the host.
      {"https://relay.example:8443/prs/" + npub + "/demo.git", "relay.example", std::nullopt},
      {"https://relay.example:8443/prs/" + npub + "/demo.git", "relay.example:8443", "demo"},
      {"https://other.example/prs/" + npub + "/demo.git", "relay.example", std::nullopt},
      {"https://relay.example.evil/prs/" + npub + "/demo.git", "relay.example", std::nullopt},
      {"https://user@relay.example/prs/" + npub + "/demo.git", "relay.example", std::nullopt},
      // Query or fragment.
      {"https://relay.example/prs/" + npub + "/demo.git?x=1", "relay.example", std::nullopt},
      {"https://relay.example/prs/" + npub + "/demo.git#top", "relay.example", std::nullopt},
      // Another author's npub, or no npub at all.
      {"https://relay.example/prs/" + pn::encode_npub(other) + "/demo.git", "relay.example", std::nullopt},
      {"https://relay.example/prs/npub1/demo.git", "relay.example", std::nullopt},
      {"https://relay.example/prs/" + author.hex() + "/demo.git", "relay.example", std::nullopt},
      // The last segment.
      {"https://relay.example/prs/" + npub + "/.git", "relay.example", std::nullopt},
      {"https://relay.example/prs/" + npub + "/demo", "relay.example", std::nullopt},
      {"https://relay.example/prs/" + npub + "/my%20repo.git", "relay.example", "my repo"},
      {"https://relay.example/prs/" + npub + "/bad%FF.git", "relay.example", "bad%FF"},
      // Decoded but not validated here: prs_repo_path refuses it.
      {"https://relay.example/prs/" + npub + "/..%2F..%2Fx.git", "relay.example", "../../x"},
      // Exactly two segments after /prs/.
      {"https://relay.example/prs/" + npub + "/demo.git/info/refs", "relay.example", std::nullopt},
      {"https://relay.example/prs/" + npub, "relay.example", std::nullopt},
      {"https://relay.example/prs//" + npub + "/demo.git", "relay.example", std::nullopt},
      // Other schemes, or none.
      {"ssh://relay.example/prs/" + npub + "/demo.git", "relay.example", std::nullopt},
      {"relay.example/prs/" + npub + "/demo.git", "relay.example", std::nullopt},
      {"https:/", "relay.example", std::nullopt},
      {"http://\xC3\xA9/prs/" + npub + "/demo.git", "relay.example", std::nullopt},
      {"https://relay.example", "relay.example", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " @ " + c.service);
    EXPECT_EQ(policy::clone_url_prs_identifier_for_relay(c.url, c.service, author), c.identifier);
  }
  // The matcher hands back "../../x" as it was written, so a caller must go through prs_repo_path,
  // which returns no path for it, before touching the disk.
  EXPECT_FALSE(vesk::quorl06::paths::prs_repo_path("/git", author, "../../x").has_value());
}

TEST(PrEventsNamingTheEndpoint, NeedAPullRequestKindAMatchingATagAndCloneUrl) {
  const auto keys = pn::Keys::generate();
  const auto author = keys.public_key();
  // The base ends in '/', so each row adds only the repository name and its ".git" ending.
  const std::string base = "https://relay.example/prs/" + pn::encode_npub(author) + "/";
  const std::string service = "relay.example";
  // In every row names is true exactly when identifiers is not empty, which ties the two functions
  // under test together.
  struct Case {
    std::string name;
    pn::Event event;
    bool names;
    std::vector<std::string> identifiers;
  };
  // An identifier counts only if an a tag and a clone URL both give it. In the "sorted and once"
  // row the a tags offer zeta, alpha and unused, while the URLs offer zeta, alpha and zeta again
  // with a trailing '/'. "unused" has no URL and drops out, the second zeta merges with the first,
  // and the result is alpha, zeta.
  const Case cases[] = {
      {"pull request", pr(author, {a_tag("demo"), {"clone", base + "demo.git"}}), true, {"demo"}},
      {"pull-request update", pr(author, {a_tag("demo"), {"clone", base + "demo.git"}}, 1619), true, {"demo"}},
      {"patch", pr(author, {a_tag("demo"), {"clone", base + "demo.git"}}, 1617), false, {}},
      {"no a tag", pr(author, {{"clone", base + "demo.git"}}), false, {}},
      {"empty a identifier", pr(author, {{"a", "30617:" + kOwnerHex + ":"}, {"clone", base + "demo.git"}}), false, {}},
      {"clone names another identifier", pr(author, {a_tag("demo"), {"clone", base + "other.git"}}), false, {}},
      {"later url of a clone tag", pr(author, {a_tag("demo"), {"clone", "https://elsewhere/x.git", base + "demo.git"}}),
       true, {"demo"}},
      {"clone tag without url", pr(author, {a_tag("demo"), {"clone"}}), false, {}},
      {"another relay", pr(author, {a_tag("demo"), {"clone", "https://other.example/prs/x/demo.git"}}), false, {}},
      {"sorted and once",
       pr(author, {a_tag("zeta"), a_tag("alpha"), a_tag("unused"),
                   {"clone", base + "zeta.git", base + "alpha.git"}, {"clone", base + "zeta.git/"}}),
       true, {"alpha", "zeta"}},
      {"escaped identifier", pr(author, {a_tag("my repo"), {"clone", base + "my%20repo.git"}}), true, {"my repo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both functions get the same event and address, so a change to the matching in one that
    // misses the other shows up here.
    EXPECT_EQ(policy::event_names_relays_prs_endpoint(c.event, service), c.names);
    EXPECT_EQ(policy::prs_identifiers_named_by_event_clone_tags(c.event, service), c.identifiers);
  }
}

TEST(PrRelaxation, FollowsTheEndpointOptionAndTheServiceAddress) {
  const auto author = pn::Keys::generate().public_key();
  vesk::config::Config config;
  config.domain = "relay.example";
  // With "/" as base path the endpoint sits directly below the host, which is the form of the
  // clone URL in the event.
  config.base_path = "/";
  // The event stays the same throughout; only the configuration changes, so each different answer
  // comes from one setting.
  const auto event = pr(author, {a_tag("demo"), {"clone", "https://relay.example/prs/" + pn::encode_npub(author) +
                                                              "/demo.git"}});
  // The event matches the address already, so the refusal here can come only from the option being
  // off.
  config.quorl06_enable = false;
  EXPECT_FALSE(policy::event_qualifies_for_pr_relaxation(event, config));
  config.quorl06_enable = true;
  EXPECT_TRUE(policy::event_qualifies_for_pr_relaxation(event, config));
  // The option is still on, but the clone URL names relay.example, which is no longer this relay's
  // address.
  config.domain = "other.example";
  EXPECT_FALSE(policy::event_qualifies_for_pr_relaxation(event, config));
}
