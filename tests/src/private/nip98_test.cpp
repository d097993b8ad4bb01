#include <gtest/gtest.h>

#include "platform/base/encoding.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "src/private/nip98.hpp"
#include "tests/src/config/config_fixture.hpp"

namespace vesk::private_::nip98 {
namespace {

namespace pn = platform::nostr;
namespace bhttp = boost::beast::http;

constexpr std::int64_t kNow = 1'800'000'000;
const std::string kUrl = "https://relay.example.org/npub1abc/repo.git";

pn::Keys keys(int n) {
  std::string hex(64, '0');
  hex[63] = static_cast<char>('0' + n);
  return *pn::Keys::parse(hex);
}

pn::Event signed_event(const pn::Keys& k, pn::Tags tags, std::int64_t created_at = kNow,
                       pn::Kind kind = kHttpAuthKind) {
  return *pn::EventBuilder(kind, "").tags(std::move(tags)).created_at(created_at).sign(k);
}

std::string header_for(const pn::Event& e) { return "Nostr " + platform::base64_encode(e.to_json()); }

bhttp::fields with_auth(std::string value) {
  bhttp::fields f;
  f.insert(bhttp::field::authorization, value);
  return f;
}

Nip98Outcome check(const bhttp::fields& f, const PrivateAccess& access) {
  return validate_request_at(f, kUrl, access, kNow);
}

pn::Tags good_tags() { return {{"u", kUrl}, {"method", "GET"}}; }

TEST(Nip98Validate, HeaderTokenForms) {
  auto access = PrivateAccess::create({keys(1).public_key()});
  auto good = header_for(signed_event(keys(1), good_tags()));
  auto token = good.substr(6);
  std::string unpadded = token;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  std::string urlsafe = token;
  for (auto& c : urlsafe) c = c == '+' ? '-' : (c == '/' ? '_' : c);

  struct Case {
    std::string header;
    Nip98Outcome want;
  };
  const Case cases[] = {
      {"Nostr ", Nip98Outcome::Malformed},
      {"nostr " + token, Nip98Outcome::Malformed},
      {"Nostr  " + token, Nip98Outcome::Malformed},
      {"Bearer " + token, Nip98Outcome::Malformed},
      {"Nostr " + token + "\x7f", Nip98Outcome::Malformed},
      {"Nostr " + platform::base64_encode(std::string("{\"kind\":27235}")), Nip98Outcome::Malformed},
      {"Nostr " + platform::base64_encode(std::string("not json")), Nip98Outcome::Malformed},
      {good, Nip98Outcome::Valid},
  };
  for (const auto& c : cases) EXPECT_EQ(check(with_auth(c.header), access), c.want) << c.header;
  if (unpadded != token) {
    EXPECT_EQ(check(with_auth("Nostr " + unpadded), access), Nip98Outcome::Malformed);
  }
  if (urlsafe != token) {
    EXPECT_EQ(check(with_auth("Nostr " + urlsafe), access), Nip98Outcome::Malformed);
  }
  EXPECT_EQ(check(bhttp::fields{}, access), Nip98Outcome::MissingHeader);
}

TEST(Nip98Validate, OnlyTheFirstHeaderCounts) {
  auto access = PrivateAccess::create({keys(1).public_key()});
  bhttp::fields f;
  f.insert(bhttp::field::authorization, "Nostr garbage!");
  f.insert(bhttp::field::authorization, header_for(signed_event(keys(1), good_tags())));
  EXPECT_EQ(check(f, access), Nip98Outcome::Malformed);
}

TEST(Nip98Validate, EventChecks) {
  auto member = keys(1);
  auto stranger = keys(2);
  auto access = PrivateAccess::create({member.public_key()});

  auto tampered = signed_event(member, good_tags());
  tampered.content = "changed";  // id no longer matches
  auto bad_sig = signed_event(member, good_tags());
  bad_sig.sig.bytes[0] ^= 1;
  auto forged_author = signed_event(stranger, good_tags());
  forged_author.pubkey = member.public_key();  // claims a member's key
  forged_author.id = forged_author.compute_id();

  struct Case {
    const char* name;
    pn::Event event;
    Nip98Outcome want;
  };
  const Case cases[] = {
      {"valid", signed_event(member, good_tags()), Nip98Outcome::Valid},
      {"60 s past", signed_event(member, good_tags(), kNow - 60), Nip98Outcome::Valid},
      {"60 s future", signed_event(member, good_tags(), kNow + 60), Nip98Outcome::Valid},
      {"61 s past", signed_event(member, good_tags(), kNow - 61), Nip98Outcome::InvalidEvent},
      {"61 s future", signed_event(member, good_tags(), kNow + 61), Nip98Outcome::InvalidEvent},
      {"wrong kind", signed_event(member, good_tags(), kNow, 27234), Nip98Outcome::InvalidEvent},
      {"id mismatch", tampered, Nip98Outcome::InvalidEvent},
      {"bad signature", bad_sig, Nip98Outcome::InvalidEvent},
      {"forged author", forged_author, Nip98Outcome::InvalidEvent},
      {"non-member", signed_event(stranger, good_tags()), Nip98Outcome::NotMember},
      {"non-member, wrong u and stale",
       signed_event(stranger, {{"u", "https://elsewhere/x.git"}, {"method", "GET"}}, kNow - 1000),
       Nip98Outcome::NotMember},
      {"u with trailing slash", signed_event(member, {{"u", kUrl + "/"}, {"method", "GET"}}),
       Nip98Outcome::InvalidEvent},
      {"u in other case",
       signed_event(member, {{"u", "https://relay.example.org/npub1abc/Repo.git"}, {"method", "GET"}}),
       Nip98Outcome::InvalidEvent},
      {"two u tags", signed_event(member, {{"u", kUrl}, {"u", kUrl}, {"method", "GET"}}),
       Nip98Outcome::InvalidEvent},
      {"u with three elements only", signed_event(member, {{"u", kUrl, "x"}, {"method", "GET"}}),
       Nip98Outcome::InvalidEvent},
      {"extra three-element u ignored",
       signed_event(member, {{"u", kUrl}, {"u", "other", "x"}, {"method", "GET"}, {"payload", "ab"}}),
       Nip98Outcome::Valid},
      {"no u", signed_event(member, {{"method", "GET"}}), Nip98Outcome::InvalidEvent},
      {"method POST", signed_event(member, {{"u", kUrl}, {"method", "POST"}}), Nip98Outcome::InvalidEvent},
      {"method get", signed_event(member, {{"u", kUrl}, {"method", "get"}}), Nip98Outcome::InvalidEvent},
      {"two methods", signed_event(member, {{"u", kUrl}, {"method", "GET"}, {"method", "GET"}}),
       Nip98Outcome::InvalidEvent},
      {"no method", signed_event(member, {{"u", kUrl}}), Nip98Outcome::InvalidEvent},
  };
  for (const auto& c : cases) EXPECT_EQ(check(with_auth(header_for(c.event)), access), c.want) << c.name;

  // A clock before the epoch refuses even a valid member event.
  EXPECT_EQ(validate_request_at(with_auth(header_for(signed_event(member, good_tags()))), kUrl, access,
                                std::nullopt),
            Nip98Outcome::InvalidEvent);
}

TEST(Nip98Validate, OwnCredentialIsAcceptedAtCurrentTime) {
  auto owner = keys(3);
  auto access = PrivateAccess::create({owner.public_key()});
  auto header = repository_credential_header(owner, kUrl);
  ASSERT_TRUE(header) << header.error().message();
  EXPECT_EQ(validate_request(with_auth(*header), kUrl, access), Nip98Outcome::Valid);
  auto decoded = platform::base64_decode_strict(std::string_view(*header).substr(6));
  ASSERT_TRUE(decoded);
  auto event = pn::Event::from_json(std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->tags, (pn::Tags{{"u", kUrl}, {"method", "GET"}}));
  EXPECT_EQ(event->content, "");
}

TEST(Nip98Url, CanonicalRepositoryUrl) {
  struct Case {
    const char* domain;
    const char* origin;
    const char* path;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"relay.example.org", "", "/npub1a/repo.git/info/refs", "https://relay.example.org/npub1a/repo.git"},
      {"localhost:8080", "", "/npub1a/repo.git/git-upload-pack", "http://localhost:8080/npub1a/repo.git"},
      {"LocalHost", "", "/npub1a/r.git", "http://LocalHost/npub1a/r.git"},
      {"[::1]", "", "/npub1a/r.git", "http://[::1]/npub1a/r.git"},
      {"[::1]:7000", "", "/npub1a/r.git", "http://[::1]:7000/npub1a/r.git"},
      {"[0:0:0:0:0:0:0:1]:7000", "", "/npub1a/r.git", "https://[0:0:0:0:0:0:0:1]:7000/npub1a/r.git"},
      {"127.0.0.1", "", "/npub1a/r.git", "http://127.0.0.1/npub1a/r.git"},
      {"127.9.8.7:7000", "", "/npub1a/r.git", "http://127.9.8.7:7000/npub1a/r.git"},
      {"128.0.0.1", "", "/npub1a/r.git", "https://128.0.0.1/npub1a/r.git"},
      {"localhost.example.org", "", "/npub1a/r.git", "https://localhost.example.org/npub1a/r.git"},
      {"relay.example.org", " https://git.example.org// ", "/base/npub1a/my.github.git/info/refs",
       "https://git.example.org/base/npub1a/my.github.git"},
      {"relay.example.org", "", "/npub1a/repo", std::nullopt},
      {"relay.example.org", "", "/npub1a/repo.GIT/info/refs", std::nullopt},
  };
  for (const auto& c : cases) {
    auto config = config::testing::defaults();
    config.domain = c.domain;
    config.private_public_origin = c.origin;
    EXPECT_EQ(canonical_repository_url(config, c.path), c.want) << c.domain << " " << c.path;
  }
}

TEST(Nip98Url, RepositoryRootFromFetchUrl) {
  EXPECT_EQ(repository_root_from_fetch_url("https://h/npub1a/r.git"), "https://h/npub1a/r.git");
  EXPECT_EQ(repository_root_from_fetch_url("https://h/npub1a/a.gitx.git/info/refs"), "https://h/npub1a/a.gitx.git");
  EXPECT_EQ(repository_root_from_fetch_url("https://h/npub1a/r"), std::nullopt);
}

TEST(Nip98Response, Unauthorized) {
  auto config = config::testing::defaults();
  config.domain = "relay.example.org/";
  config.base_path = "/base";
  auto r = unauthorized_response(config);
  EXPECT_EQ(r.status, bhttp::status::unauthorized);
  EXPECT_EQ(r.headers[bhttp::field::www_authenticate], "Nostr realm=\"relay.example.org/base\", method=\"GET\"");
  EXPECT_EQ(r.headers[bhttp::field::access_control_allow_origin], "*");
  EXPECT_EQ(r.headers.find(bhttp::field::server), r.headers.end());
  EXPECT_TRUE(r.body.empty());
  EXPECT_FALSE(r.stream);
}

}  // namespace
}  // namespace vesk::private_::nip98
