#include "src/git/authorization/repository_data.hpp"

#include <gtest/gtest.h>

#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"

using namespace vesk::git::authorization;
namespace ev = vesk::nostr::events;
namespace pn = platform::nostr;

namespace {

ev::RepositoryAnnouncement announce(const pn::PublicKey& owner, std::string id, pn::Tags extra = {}) {
  pn::Event e;
  e.kind = 30617;
  e.pubkey = owner;
  e.tags = {{"d", std::move(id)}};
  e.tags.insert(e.tags.end(), extra.begin(), extra.end());
  return *ev::RepositoryAnnouncement::from_event(std::move(e));
}

}  // namespace

TEST(Maintainers, ResolvedTransitivelyWithinOneIdentifier) {
  auto a = pn::Keys::generate().public_key(), b = pn::Keys::generate().public_key(),
       c = pn::Keys::generate().public_key(), d = pn::Keys::generate().public_key();
  std::vector<ev::RepositoryAnnouncement> anns{
      announce(a, "repo", {{"maintainers", b.hex()}}),
      announce(b, "repo", {{"maintainers", c.hex(), a.hex()}}),
      announce(c, "other", {{"maintainers", d.hex()}}),  // another identifier: not followed
      announce(d, "repo"),
  };
  EXPECT_EQ(resolve_maintainers(a.hex(), "repo", anns), (std::vector<std::string>{a.hex(), b.hex(), c.hex()}));
  EXPECT_EQ(resolve_maintainers(d.hex(), "repo", anns), (std::vector<std::string>{d.hex()}));

  auto by_c = repository_coordinates_authorized_by(c.hex(), anns);
  ASSERT_EQ(by_c.size(), 3u);  // a's and b's repo, and c's own other
  EXPECT_EQ(by_c[0], (vesk::git::RepositoryCoordinate{pn::encode_npub(a), "repo"}));
  EXPECT_TRUE(repository_coordinates_authorized_by(pn::Keys::generate().public_key().hex(), anns).empty());

  std::vector<ev::RepositoryAnnouncement> same_id{anns[0], anns[1], anns[3]};
  auto map = collect_state_maintainers_by_coordinate(same_id);
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map[b.hex()], (std::vector<std::string>{b.hex(), c.hex(), a.hex()}));
  EXPECT_EQ(map[d.hex()], (std::vector<std::string>{d.hex()}));
}
