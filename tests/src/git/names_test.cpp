/*
 * Checks the rules that turn untrusted names and URL paths into repository coordinates,
 * directories and git arguments. Most tests are tables of inputs with the exact result or a
 * refusal. URL parsing builds on percent decoding and the identifier rule, so the same awkward
 * names, such as dots and encoded slashes, return in several tests.
 */
#include "src/git/names.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/git/ids.hpp"
#include "src/util/repository_identifier.hpp"

using namespace vesk::git;
namespace pn = platform::nostr;

namespace {
// Generated once per run and then kept, so the cases and the expected values in a table name the
// same owner and the returned reference stays valid.
const std::string& npub() {
  static const std::string n = pn::encode_npub(pn::Keys::generate().public_key());
  return n;
}
}  // namespace

TEST(RepositoryIdentifier, Rule) {
  // The NUL case passes its length of 3, because a plain literal would end at the NUL and become
  // the valid name a. Dots are refused only as the exact names . and .., so three dots or a
  // leading dot are fine.
  struct Case { std::string id; bool ok; } cases[] = {
      {"", false}, {".", false}, {"..", false}, {"a/b", false}, {"a\\b", false},
      {std::string("a\0b", 3), false}, {"/", false},
      {"a.b", true}, {".hidden", true}, {"with space", true}, {"...", true}, {".git", true},
      {"réseau", true}, {"repo", true},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_repository_identifier(c.id), c.ok) << c.id;
}

TEST(RepositoryCoordinate, OwnerMustBeCanonicalNpub) {
  EXPECT_TRUE(validate_repository_coordinate(npub(), "repo"));
  EXPECT_FALSE(validate_repository_coordinate(npub(), ".."));
  std::string upper = npub();
  // The parameter is unsigned char because toupper is undefined for negative values.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  EXPECT_TRUE(pn::decode_npub(upper).has_value());  // bech32 accepts it...
  EXPECT_FALSE(validate_repository_coordinate(upper, "repo"));  // ...the coordinate rule does not
  auto keys = pn::Keys::generate();
  // A secret key, a note id, the hex form of a valid key and a malformed npub are all refused: an
  // owner has one accepted spelling.
  EXPECT_FALSE(validate_repository_coordinate(pn::encode_nsec(keys.secret_key()), "repo"));
  EXPECT_FALSE(validate_repository_coordinate(pn::encode_note(pn::EventId{}), "repo"));
  EXPECT_FALSE(validate_repository_coordinate(keys.public_key().hex(), "repo"));
  EXPECT_FALSE(validate_repository_coordinate("npub1garbage", "repo"));
}

TEST(GitUrl, Parsing) {
  const auto& o = npub();
  // Identifiers are judged after decoding: a%2Fb becomes a/b and %2E%2E becomes .., both refused,
  // while ..%2E becomes three dots and passes. The slash after .git is required, even when nothing
  // follows it.
  struct Case { std::string path; std::optional<GitUrl> want; } cases[] = {
      {"/" + o + "/repo.git/info/refs", GitUrl{o, "repo", "info/refs"}},
      {o + "/repo.git/info/refs", GitUrl{o, "repo", "info/refs"}},
      {"/" + o + "/repo.git/", GitUrl{o, "repo", ""}},
      {"/" + o + "/repo.git/objects/info/packs", GitUrl{o, "repo", "objects/info/packs"}},
      {"/" + o + "/my%20repo.git/git-upload-pack", GitUrl{o, "my repo", "git-upload-pack"}},
      {"/" + o + "/repo.git", std::nullopt},
      {"/" + o + "/a%2Fb.git/info/refs", std::nullopt},
      {"/" + o + "/..%2E.git/x", GitUrl{o, "...", "x"}},
      {"/" + o + "/%2E%2E.git/x", std::nullopt},
      {"/" + o + "/.git/x", std::nullopt},  // empty identifier
      {"/" + o + "/repo/info/refs", std::nullopt},
      {"/NPUB1X/repo.git/info/refs", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_git_url(c.path), c.want) << c.path;
}

TEST(RepositoryRootUrl, Parsing) {
  const auto& o = npub();
  // The counterpart of the table above: here the path must end at .git, so the trailing slash that
  // parse_git_url needs is refused.
  struct Case { std::string path; std::optional<RepositoryCoordinate> want; } cases[] = {
      {"/" + o + "/repo.git", RepositoryCoordinate{o, "repo"}},
      {o + "/repo.git", RepositoryCoordinate{o, "repo"}},
      {"/" + o + "/my%20repo.git", RepositoryCoordinate{o, "my repo"}},
      {"/" + o + "/repo", std::nullopt},
      {"/" + o + "/repo.git/", std::nullopt},
      {"/" + o + "/repo.git/info/refs", std::nullopt},
      {"/" + o, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_repository_root_url(c.path), c.want) << c.path;
}

TEST(ResolveRepoPath, StaysUnderTheRoot) {
  const auto& o = npub();
  EXPECT_EQ(resolve_repo_path("/data/git", o, "repo"), std::filesystem::path("/data/git/" + o + "/repo.git"));
  EXPECT_EQ(resolve_repo_path("/data/git/", o, "repo"), std::filesystem::path("/data/git/" + o + "/repo.git"));
  // The suffix is added even when the identifier already ends in .git, so .git and an empty
  // identifier cannot be confused.
  EXPECT_EQ(resolve_repo_path("rel", o, ".git"), std::filesystem::path("rel/" + o + "/.git.git"));
  EXPECT_FALSE(resolve_repo_path("/data/git", o, ".."));
  EXPECT_FALSE(resolve_repo_path("/data/git", o, "../x"));
  EXPECT_FALSE(resolve_repo_path("/data/git", "..", "repo"));
}

TEST(PercentCoding, DecodeAndEncode) {
  // Decoding never fails: incomplete or non-hex escapes stay as written. So does %FF, whose byte
  // cannot occur in UTF-8, whereas %C3%A9 becomes the two bytes of one character.
  struct Case { std::string in, out; } decode[] = {
      {"%41%62", "Ab"}, {"%4a", "J"}, {"%4A", "J"}, {"100%", "100%"}, {"x%4", "x%4"},
      {"%zz", "%zz"}, {"%FF", "%FF"}, {"%C3%A9", "\xC3\xA9"}, {"a%20b", "a b"}, {"", ""},
  };
  for (const auto& c : decode) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
  // Encoding works byte by byte with upper-case digits, leaving letters, digits and ~-._ alone.
  struct Case2 { std::string in, out; } encode[] = {
      {"a b", "a%20b"}, {"a/b", "a%2Fb"}, {"~-._", "~-._"}, {"\xC3\xA9", "%C3%A9"}, {"Az09", "Az09"},
  };
  for (const auto& c : encode) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

TEST(GitArguments, ObjectIdsAndRefNames) {
  EXPECT_TRUE(is_object_id(std::string(40, 'a')));
  EXPECT_TRUE(is_object_id(std::string(64, 'F')));
  // Apart from wrong lengths and digits, the list has revision expressions and -p, which git would
  // take for an option.
  for (std::string bad : {std::string(39, 'a'), std::string(41, 'a'), std::string(40, 'g'), std::string("HEAD"),
                          std::string("-p"), std::string("main~1"), std::string()})
    EXPECT_FALSE(is_object_id(bad)) << bad;

  for (std::string good : {"refs/heads/main", "refs/tags/v1.0", "refs/nostr/abc", "refs/heads/feature/x-y_z"})
    EXPECT_TRUE(is_full_ref_name(good)) << good;
  // Short names are refused too, since only names starting at refs/ are full; the rest break git's
  // own ref name rules.
  for (std::string bad : {"HEAD", "main", "-d", "refs/heads/", "refs/heads/a..b", "refs/heads/a b",
                          "refs/heads/a~1", "refs/heads/a^", "refs/heads/a:b", "refs/heads/a?", "refs/heads/a*",
                          "refs/heads/a[", "refs/heads/a\\b", "refs/heads/.x", "refs/heads/x.lock",
                          "refs/heads/a//b", "refs/heads/x.", "refs/heads/a@{1}", "refs/heads/\x01"})
    EXPECT_FALSE(is_full_ref_name(bad)) << bad;
}
