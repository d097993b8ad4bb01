#include <gtest/gtest.h>

#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/config/config.hpp"
#include "src/nostr/events/announcement.hpp"
#include "src/nostr/events/state.hpp"
#include "src/nostr/events/validate.hpp"

using namespace vesk::nostr::events;
namespace pn = platform::nostr;

namespace {

const pn::Keys& owner() {
  static const pn::Keys k = pn::Keys::generate();
  return k;
}

pn::Event event(pn::Kind kind, pn::Tags tags, std::string content = "") {
  pn::Event e;
  e.kind = kind;
  e.pubkey = owner().public_key();
  e.created_at = 1700000000;
  e.tags = std::move(tags);
  e.content = std::move(content);
  return e;
}

const std::string& other_npub() {
  static const std::string n = pn::encode_npub(pn::Keys::generate().public_key());
  return n;
}

std::string key_hex(char c) { return std::string(64, c); }

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

TEST(RepositoryAnnouncement, ParseErrors) {
  struct Case { pn::Event e; std::string error; } cases[] = {
      {event(1, {{"d", "x"}}), "Invalid event kind: expected 30617, got 1"},
      {event(30617, {{"name", "x"}}), "Repository announcement missing 'd' tag (identifier)"},
      {event(30617, {{"d"}, {"d", "later"}}), "Repository announcement missing 'd' tag (identifier)"},
      {event(30617, {{"d", "x"}, {"clone", "https://a/x.git"}, {"clone", "https://b/x.git"}}),
       "multiple clone tags found. correct format is single clone tag with multiple values"},
  };
  for (const auto& c : cases) {
    auto r = RepositoryAnnouncement::from_event(c.e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(RepositoryAnnouncement, Fields) {
  auto r = RepositoryAnnouncement::from_event(event(
      30617,
      {{"d", "repo"},
       {"d", "second"},
       {"name", "First"},
       {"name", "Second"},
       {"clone", "u1", "u2", "u3", "u4", "u5"},
       {"relays", "wss://r1"},
       {"relays", "wss://r2", "wss://r3"},
       {"web", "https://w"},
       {"maintainers", key_hex('b'), "not-a-key", key_hex('b')},
       {"maintainers", key_hex('c')}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->identifier, "repo");
  EXPECT_EQ(r->name, "First");
  EXPECT_EQ(r->description, std::nullopt);
  EXPECT_EQ(r->clone_urls.size(), 5u);
  EXPECT_EQ(r->relays, (std::vector<std::string>{"wss://r1", "wss://r2", "wss://r3"}));
  EXPECT_EQ(r->web, (std::vector<std::string>{"https://w"}));
  EXPECT_EQ(r->maintainers, (std::vector<std::string>{key_hex('b'), "not-a-key", key_hex('b')}));
  EXPECT_FALSE(r->roles);
  EXPECT_FALSE(r->current_maintainers);
  EXPECT_EQ(r->owner_npub(), pn::encode_npub(owner().public_key()));
  EXPECT_EQ(r->repo_path(), r->owner_npub() + "/repo.git");

  auto empty = RepositoryAnnouncement::from_event(event(30617, {{"d", ""}, {"clone"}, {"name"}}, "About"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->identifier, "");
  EXPECT_TRUE(empty->clone_urls.empty());
  EXPECT_EQ(empty->name, std::nullopt);
  EXPECT_EQ(empty->description, "About");
}

TEST(RepositoryAnnouncement, RoleTags) {
  const auto me = owner().public_key().hex();
  const auto k = key_hex('a'), l = key_hex('b');
  struct Case {
    const char* what;
    pn::Tags roles;
    std::vector<std::string> maintainers, leads;
    bool author_active;
  } cases[] = {
      {"key only", {{"m", k}}, {k}, {}, true},
      {"key and one number", {{"m", k, "1700000000"}}, {k}, {}, true},
      {"key and plus number", {{"m", k, "+5"}}, {k}, {}, true},
      {"key and two numbers", {{"m", k, "1", "2"}}, {}, {}, true},
      {"key, number and defer", {{"m", k, "1", "defer"}}, {}, {}, true},
      {"empty number", {{"m", k, ""}}, {}, {}, true},
      {"lone plus", {{"m", k, "+"}}, {}, {}, true},
      {"negative", {{"m", k, "-1"}}, {}, {}, true},
      {"overflow", {{"m", k, "18446744073709551616"}}, {}, {}, true},
      {"u64 max", {{"m", k, "18446744073709551615"}}, {k}, {}, true},
      {"three numbers", {{"m", k, "1", "2", "3"}}, {k}, {}, true},
      {"not a key", {{"m", "npub1xyz"}}, {}, {}, true},
      {"upper-case key is read", {{"M", upper(k)}}, {k}, {k}, true},
      {"lead and repeat", {{"M", k}, {"m", l}, {"m", k}, {"M", l}}, {k, l}, {k, l}, true},
      {"empty role tag", {{"m"}}, {}, {}, true},
      {"author only in o", {{"o", me}}, {}, {}, false},
      {"author current", {{"o", me}, {"m", me}}, {me}, {}, true},
      {"author not current", {{"m", me, "1", "2"}}, {}, {}, false},
  };
  for (const auto& c : cases) {
    pn::Tags tags{{"d", "repo"}, {"maintainers", key_hex('f')}};
    tags.insert(tags.end(), c.roles.begin(), c.roles.end());
    auto r = RepositoryAnnouncement::from_event(event(30617, tags));
    ASSERT_TRUE(r) << c.what;
    ASSERT_TRUE(r->roles) << c.what;
    EXPECT_EQ(r->roles->maintainers, c.maintainers) << c.what;
    EXPECT_EQ(r->roles->leads, c.leads) << c.what;
    EXPECT_EQ(r->roles->author_active, c.author_active) << c.what;
    EXPECT_EQ(r->current_maintainers, c.maintainers) << c.what;
    EXPECT_TRUE(r->maintainers.empty()) << c.what;  // role tags win over the plain list
  }
}

TEST(RepositoryAnnouncement, ListedMaintainersNeverHoldTheOwner) {
  const auto me = owner().public_key().hex();
  const auto npub = pn::encode_npub(owner().public_key());
  auto plain = RepositoryAnnouncement::from_event(
      event(30617, {{"d", "r"}, {"maintainers", me, key_hex('a'), upper(me), npub, key_hex('a')}}));
  ASSERT_TRUE(plain);
  // Only the lower-case hex form is recognised as the owner.
  EXPECT_EQ(plain->listed_maintainers(), (std::vector<std::string>{key_hex('a'), upper(me), npub}));

  auto roles = RepositoryAnnouncement::from_event(
      event(30617, {{"d", "r"}, {"maintainers", key_hex('c')}, {"M", me}, {"m", key_hex('b')}}));
  ASSERT_TRUE(roles);
  EXPECT_EQ(roles->listed_maintainers(), (std::vector<std::string>{key_hex('b')}));
}

TEST(RepositoryState, Parsing) {
  struct Bad { pn::Event e; std::string error; } bad[] = {
      {event(30617, {{"d", "x"}}), "Invalid event kind: expected 30618, got 30617"},
      {event(30618, {}), "Repository state missing 'd' tag (identifier)"},
      {event(30618, {{"d"}, {"d", "later"}}), "Repository state missing 'd' tag (identifier)"},
  };
  for (const auto& c : bad) {
    auto r = RepositoryState::from_event(c.e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }

  auto s = RepositoryState::from_event(event(30618, {{"d", "repo"},
                                                     {"refs/heads/main", "c1"},
                                                     {"refs/heads/main", "c2"},
                                                     {"refs/heads/", "c3"},
                                                     {"refs/heads/novalue"},
                                                     {"refs/tags/v1", "t1"},
                                                     {"refs/tags/v1^{}", "peeled"},
                                                     {"refs/other/x", "o"},
                                                     {"HEAD", "ref: refs/heads/main"},
                                                     {"HEAD", "refs/heads/other"}}));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->identifier, "repo");
  EXPECT_EQ(s->branches, (std::vector<BranchState>{{"main", "c1"}, {"main", "c2"}, {"", "c3"}}));
  EXPECT_EQ(s->tags, (std::vector<TagState>{{"v1", "t1"}}));
  EXPECT_EQ(s->head, "refs/heads/main");

  auto whole = RepositoryState::from_event(event(30618, {{"d", "r"}, {"HEAD", "refs/heads/dev"}}));
  EXPECT_EQ(whole->head, "refs/heads/dev");
  auto empty_head = RepositoryState::from_event(event(30618, {{"d", "r"}, {"HEAD"}, {"HEAD", "ref: x"}}));
  EXPECT_EQ(empty_head->head, std::nullopt);
}

TEST(Validation, IdentifierAndState) {
  struct Case { std::string id, error; } cases[] = {
      {"", "identifier must not be empty"},
      {".", "identifier '.' is a reserved path component"},
      {"..", "identifier '..' is a reserved path component"},
      {std::string("a\0/", 3), std::string("identifier 'a\0/' contains a null byte", 37)},
      {"a/b\\", "identifier 'a/b\\' contains path separator '/'"},
      {"a\\b", "identifier 'a\\b' contains path separator '\\'"},
  };
  for (const auto& c : cases) {
    auto r = validate_identifier(c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(validate_identifier("fine.name"));

  EXPECT_EQ(validate_state(event(30617, {{"d", "x"}})).error(), "Invalid kind: expected 30618");
  EXPECT_EQ(validate_state(event(30618, {{"refs/heads/main", "c"}})).error(), "Missing required 'd' tag (identifier)");
  EXPECT_EQ(validate_state(event(30618, {{"d"}})).error(), "Repository state missing 'd' tag (identifier)");
  EXPECT_TRUE(validate_state(event(30618, {{"d", "x"}})));
}

namespace {

vesk::config::Config service_config() {
  vesk::config::Config c;
  c.domain = "relay.example.com";
  c.base_path = "/";
  return c;
}

pn::Tags listing(const std::string& id) {
  return {{"d", id},
          {"clone", "https://relay.example.com/" + pn::encode_npub(owner().public_key()) + "/" + id + ".git"},
          {"relays", "wss://relay.example.com"}};
}

}  // namespace

TEST(Validation, Announcement) {
  const auto npub = pn::encode_npub(owner().public_key());
  auto base = service_config();

  EXPECT_EQ(validate_announcement(event(30618, listing("r")), base).error(), "Invalid kind: expected 30617");
  EXPECT_EQ(validate_announcement(event(30617, {{"clone", "x"}}), base).error(),
            "Missing required 'd' tag (identifier)");
  EXPECT_EQ(validate_announcement(event(30617, {{"d", "r"}, {"clone", "a"}, {"clone", "b"}}), base).error(),
            "Invalid announcement: multiple clone tags found. correct format is single clone tag with multiple values");
  EXPECT_EQ(validate_announcement(event(30617, listing("")), base).error(),
            "Invalid identifier: identifier must not be empty");

  EXPECT_EQ(validate_announcement(event(30617, listing("r")), base).value(), AnnouncementRoute::ListsService);

  // Listed in clone but not in relays: not listed.
  pn::Tags clone_only{{"d", "r"}, {"clone", "https://relay.example.com/" + npub + "/r.git"}, {"relays", "wss://other.example"}};
  EXPECT_EQ(validate_announcement(event(30617, clone_only), base).error(),
            "Announcement must list service in both 'clone' and 'relays' tags, or match archive whitelist. Found "
            "clone URLs: [\"https://relay.example.com/" + npub + "/r.git\"], relays: [\"wss://other.example\"]");

  auto whitelisted = base;
  whitelisted.repository_whitelist = other_npub();
  EXPECT_EQ(validate_announcement(event(30617, listing("r")), whitelisted).error(),
            "Announcement lists service but does not match repository whitelist. Repository " + npub +
                "/r not in whitelist");
  whitelisted.repository_whitelist = npub + "/r";
  EXPECT_EQ(validate_announcement(event(30617, listing("r")), whitelisted).value(), AnnouncementRoute::ListsService);

  auto archive = base;
  archive.archive_all = true;
  EXPECT_EQ(validate_announcement(event(30617, clone_only), archive).value(), AnnouncementRoute::Archive);
  archive.repository_blacklist = "r";
  EXPECT_EQ(validate_announcement(event(30617, clone_only), archive).error(), "Repository identifier r is blacklisted");

  auto by_service = base;
  by_service.archive_quorl_services = "mirror.example.org";
  pn::Tags elsewhere{{"d", "r"}, {"clone", "https://mirror.example.org/" + npub + "/r.git"}};
  EXPECT_EQ(validate_announcement(event(30617, elsewhere), by_service).value(), AnnouncementRoute::Archive);

  auto read_only = base;
  read_only.archive_whitelist = npub;
  read_only.archive_read_only = true;
  EXPECT_EQ(validate_announcement(event(30617, listing("r")), read_only).value(), AnnouncementRoute::Archive);
  read_only.archive_whitelist = other_npub();
  EXPECT_EQ(validate_announcement(event(30617, listing("r")), read_only).error(),
            "Archive read-only mode: announcement must match archive whitelist. Repository " + npub +
                "/r not in whitelist");
}
