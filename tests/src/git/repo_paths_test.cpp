/*
 * Checks how owners and identifiers are read from repository paths and from event tags, and which
 * bytes count as UTF-8. Nothing is read from disk; the paths are only examined as text.
 */
#include "src/git/repo_paths.hpp"

#include <gtest/gtest.h>

using namespace vesk::git::sync;
namespace fs = std::filesystem;

TEST(RepoPaths, OwnerAndIdentifierFromTheLayout) {
  const fs::path root = "/data/git";
  const std::string hex(64, 'a');
  struct Case {
    fs::path path;
    std::optional<std::string> owner, identifier;
  } cases[] = {
      {"/data/git/npub1x/repo.git", "npub1x", "repo"},
      {"/data/git//npub1x/repo.git/", "npub1x", "repo"},
      {"/data/git/prs/" + hex + "/repo.git", std::nullopt, "repo"},
      {"/data/git/prs", std::nullopt, std::nullopt},
      {"/data/git", std::nullopt, std::nullopt},
      {"/data/other/npub1x/repo.git", "", std::nullopt},  // owner: outside root
      {"/data/gitx/npub1x/repo.git", "", std::nullopt},   // a prefix of a component is not below
      {"/data/git/npub1x/repo", "npub1x", std::nullopt},
      {"/data/git/npub1x/sub/repo.git", "npub1x", std::nullopt},
      {"/data/git/a/b/c/repo.git", "a", std::nullopt},
      {"/data/git/npub1x/.git", "npub1x", ""},
      {"/data/git/npub1x/../npub1y/r.git", "npub1y", "r"},
      {"/data/git/\xff/r.git", std::nullopt, "r"},  // the owner part is not read for the identifier
  };
  for (const auto& c : cases) {
    // Both an empty owner and nullopt in the table mean that no owner is expected. The identifier
    // is compared unchanged, because an empty one is a real result for npub1x/.git.
    auto expected_owner = c.owner && c.owner->empty() ? std::nullopt : c.owner;
    EXPECT_EQ(extract_owner_from_repo_path(c.path, root), expected_owner) << c.path;
    EXPECT_EQ(extract_identifier_from_repo_path(c.path, root), c.identifier) << c.path;
  }
}

TEST(RepoPaths, CoordinatesOfPullRequestEvents) {
  platform::nostr::Event a, b;
  // The first coordinate has no identifier, so the search goes on to repo and drops :extra. Owners
  // are collected more loosely: 30617: yields an empty one and OwnerD counts without an
  // identifier, while kind 30618, the e tag and the bare a tag give none.
  a.tags = {{"a", "30617:"}, {"p", "x"}, {"a", "30617:ownerA:repo:extra"}, {"a", "30617:ownerB:other"}};
  b.tags = {{"a", "30618:ownerC:repo"}, {"a", "30617:OwnerD"}, {"e", "30617:ownerE:repo"}, {"a"}};
  EXPECT_EQ(extract_identifier_from_pr_event(a.tags), "repo");
  EXPECT_EQ(extract_identifier_from_pr_event(b.tags), std::nullopt);
  EXPECT_EQ(extract_tagged_owners_from_pr_events({a, b}), (std::set<std::string>{"", "ownerA", "ownerB", "OwnerD"}));
}

TEST(RepoPaths, Utf8) {
  EXPECT_TRUE(is_valid_utf8("plain ä € 😀"));
  // In order: a byte that never occurs, a cut sequence, an overlong NUL, a surrogate and a value
  // above U+10FFFF.
  for (std::string_view bad : {"\xff", "\xc3", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}
