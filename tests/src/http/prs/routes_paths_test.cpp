// The contributor route's URL form and the paths built from it: what
// parses, what a path may be, and that no identifier reaches outside "prs".
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/http/prs/endpoint.hpp"
#include "src/quorl06/paths.hpp"

namespace pn = platform::nostr;
namespace fs = std::filesystem;
using vesk::quorl06::endpoint::parse_prs_url;
using vesk::quorl06::paths::is_prs_repo_path;
using vesk::quorl06::paths::prs_repo_path;

namespace {

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

TEST(ParsePrsUrl, AcceptsOnlyTheContributorRouteForm) {
  const auto key = pn::Keys::generate().public_key();
  const std::string npub = pn::encode_npub(key);
  // The npub with its first 'p' written as an escape: the segment is not decoded.
  const std::string escaped_npub = "n%70ub1" + npub.substr(5);
  struct Case {
    std::string path;
    std::optional<std::string> identifier;  // nothing: not a route
    std::string rest;
  };
  const Case cases[] = {
      {"/prs/" + npub + "/demo.git/info/refs", "demo", "info/refs"},
      {"prs/" + npub + "/demo.git/git-upload-pack", "demo", "git-upload-pack"},
      {"/prs/" + npub + "/demo.git", "demo", ""},
      {"/prs/" + npub + "/demo.git/", "demo", ""},
      {"/prs/" + npub + "/my%2Drepo.git/info/refs", "my-repo", "info/refs"},
      {"/prs/" + npub + "/my%20repo.git", "my repo", ""},
      // The rest is kept whole.
      {"/prs/" + npub + "/demo.git/a/b/c", "demo", "a/b/c"},
      // ".git" is only taken off once: the identifier keeps the second one.
      {"/prs/" + npub + "/x.git.git/info/refs", "x.git", "info/refs"},
      // The ".git" ending may itself be escaped.
      {"/prs/" + npub + "/demo%2Egit", "demo", ""},
      {"/prs/" + npub + "/demo/info/refs", std::nullopt, ""},
      {"/prs/" + npub + "/.git", std::nullopt, ""},
      {"/prs/" + npub + "/..%2F..%2Fx.git/info/refs", std::nullopt, ""},
      {"/prs/" + npub + "/..%2Egit", std::nullopt, ""},
      {"/prs/" + npub + "/a%5Cb.git", std::nullopt, ""},
      {"/prs/" + npub + "/a%00b.git", std::nullopt, ""},
      {"/prs/" + npub + "//demo.git", std::nullopt, ""},
      {"/prs/" + npub, std::nullopt, ""},
      {"/prs/" + npub + "/", std::nullopt, ""},
      {"/prs//demo.git", std::nullopt, ""},
      {"/prs/" + upper(npub) + "/demo.git/info/refs", std::nullopt, ""},
      {"/prs/" + escaped_npub + "/demo.git/info/refs", std::nullopt, ""},
      {"/prs/npub1notakey/demo.git", std::nullopt, ""},
      {"/prs/" + key.hex() + "/demo.git", std::nullopt, ""},
      {"/PRS/" + npub + "/demo.git", std::nullopt, ""},
      {"/" + npub + "/demo.git/info/refs", std::nullopt, ""},
      {"/base/prs/" + npub + "/demo.git", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto url = parse_prs_url(c.path);
    ASSERT_EQ(url.has_value(), c.identifier.has_value());
    if (!url) continue;
    EXPECT_EQ(url->identifier, *c.identifier);
    EXPECT_EQ(url->rest, c.rest);
    EXPECT_EQ(url->submitter, key);
  }
}

TEST(PrsRepoPath, KeepsTheIdentifierAndRefusesUnsafeOnes) {
  const auto key = pn::Keys::generate().public_key();
  const fs::path root = "/data/git";
  const fs::path dir = root / "prs" / key.hex();
  EXPECT_EQ(prs_repo_path(root, key, "demo").value(), dir / "demo.git");
  // One path per identifier: "x" and "x.git" are two families, two paths.
  EXPECT_EQ(prs_repo_path(root, key, "x.git").value(), dir / "x.git.git");
  EXPECT_EQ(prs_repo_path(root, key, "my repo").value(), dir / "my repo.git");
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../x", "../../x", "a/b", "a\\b", std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(prs_repo_path(root, key, bad).has_value());
  }
}

TEST(IsPrsRepoPath, ComparesNormalisedPathsByComponent) {
  const fs::path root = "/data/git";
  struct Case {
    fs::path path;
    bool inside;
  };
  const Case cases[] = {
      {"/data/git/prs/abc/demo.git", true},
      {"/data/git//prs//abc/demo.git/", true},
      {"/data/git/./prs/abc/demo.git", true},
      {"/data/git/prs/abc", true},
      {"/data/git/prs", false},
      {"/data/git/prs/", false},
      {"/data/git/prs/..", false},
      {"/data/git/prs/../x", false},
      {"/data/git/prs/abc/../../npub1x/demo.git", false},
      {"/data/git/prsx/abc/demo.git", false},
      {"/data/git/npub1x/demo.git", false},
      {"/data/other/prs/abc/demo.git", false},
      {"data/git/prs/abc/demo.git", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(is_prs_repo_path(c.path, root), c.inside);
  }
  // A root given with a trailing separator means the same directory.
  EXPECT_TRUE(is_prs_repo_path("/data/git/prs/abc/demo.git", "/data/git/"));
}
