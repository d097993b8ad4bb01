/*
 * Git objects are written straight into bare repositories with plumbing commands, so no worktree
 * or index is involved, and events are signed with real keys. The event builders all end in
 * signed_event; announcement and state then pass the result through from_event, so tests get the
 * parsed types that the code under test works with. Parse and signing results are dereferenced
 * unchecked, so these helpers are for well-formed input. The two readers report a missing ref or
 * object as a plain value instead of failing.
 */
#pragma once
// A git data root with real owner repositories and helpers to make commits,
// announcements and state events for the promotion tests.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/nostr/events/announcement.hpp"
#include "src/nostr/events/state.hpp"
#include "tests/src/git/git_fixture.hpp"

namespace sync_test {

namespace fs = std::filesystem;
namespace pn = platform::nostr;
namespace ev = vesk::nostr::events;
using vesk::testing::git;
using vesk::testing::TempDir;

// The parent is created first because git runs with it as its working directory. Naming the
// initial branch keeps HEAD independent of the machine's git configuration.
inline void init_bare(const fs::path& repo) {
  fs::create_directories(repo.parent_path());
  git(repo.parent_path(), {"init", "--bare", "--quiet", "--initial-branch=main", repo.string()});
}

// A commit with one file whose content is `text`, optionally on `parent`.
inline std::string make_commit(const fs::path& repo, const std::string& text, const std::string& parent = "") {
  // Each step's output feeds the next: the blob id goes into the tree, the tree id into the
  // commit. This needs git() to return ids without a trailing newline, or the mktree line would
  // break in two.
  auto blob = git(repo, {"hash-object", "-w", "--stdin"}, text + "\n");
  auto tree = git(repo, {"mktree"}, "100644 blob " + blob + "\tfile.txt\n");
  std::vector<std::string> args{"commit-tree", tree, "-m", text};
  if (!parent.empty()) {
    args.push_back("-p");
    args.push_back(parent);
  }
  // No ref is updated, so the commit stays unreachable until a caller points a ref at it.
  return git(repo, args);
}

// An empty string stands for a missing ref, and also for git failing to run.
inline std::string ref_of(const fs::path& repo, const std::string& ref) {
  platform::process::Command cmd("git", {"rev-parse", "--verify", "--quiet", ref});
  cmd.cwd = repo;
  auto r = platform::process::run_capture(cmd);
  if (!r || !r->status.success()) return {};
  auto out = r->stdout_data;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Finds objects by id even when no ref reaches them.
inline bool has_object(const fs::path& repo, const std::string& oid) {
  platform::process::Command cmd("git", {"cat-file", "-e", oid});
  cmd.cwd = repo;
  auto r = platform::process::run_capture(cmd);
  return r && r->status.success();
}

inline pn::Event signed_event(const pn::Keys& keys, pn::Kind kind, pn::Tags tags, pn::Timestamp at = 1000) {
  pn::UnsignedEvent u;
  u.pubkey = keys.public_key();
  u.kind = kind;
  u.tags = std::move(tags);
  u.created_at = at;
  // The id hashes author, time, kind, tags and content, so equal arguments give equal ids; vary
  // `at` or the tags to get distinct events.
  return *u.sign(keys);
}

inline pn::Event announcement_event(const pn::Keys& owner, const std::string& identifier,
                                    std::vector<std::string> maintainers = {}, pn::Timestamp at = 1000) {
  pn::Tags tags{{"d", identifier}};
  // All maintainers share one tag, as in {"maintainers", k1, k2}; with none, the tag is left out
  // entirely.
  if (!maintainers.empty()) {
    pn::Tag m{"maintainers"};
    m.insert(m.end(), maintainers.begin(), maintainers.end());
    tags.push_back(m);
  }
  return signed_event(owner, 30617, std::move(tags), at);
}

inline ev::RepositoryAnnouncement announcement(const pn::Keys& owner, const std::string& identifier,
                                               std::vector<std::string> maintainers = {}) {
  return *ev::RepositoryAnnouncement::from_event(announcement_event(owner, identifier, std::move(maintainers)));
}

// A state event: (full ref name, value) pairs plus an optional HEAD value.
inline pn::Event state_event(const pn::Keys& author, const std::string& identifier,
                             std::vector<std::pair<std::string, std::string>> refs, pn::Timestamp at = 1000,
                             std::string head = "") {
  pn::Tags tags{{"d", identifier}};
  // Names and values go in unchecked and in the given order, so a test can also build odd states.
  for (auto& [name, value] : refs) tags.push_back({name, value});
  if (!head.empty()) tags.push_back({"HEAD", head});
  return signed_event(author, 30618, std::move(tags), at);
}

inline ev::RepositoryState state(const pn::Keys& author, const std::string& identifier,
                                 std::vector<std::pair<std::string, std::string>> refs, pn::Timestamp at = 1000,
                                 std::string head = "") {
  return *ev::RepositoryState::from_event(state_event(author, identifier, std::move(refs), at, std::move(head)));
}

// Only computes the path, <root>/<npub>/<identifier>.git; init_bare creates it.
inline fs::path owner_repo(const fs::path& root, const pn::Keys& owner, const std::string& identifier) {
  return root / pn::encode_npub(owner.public_key()) / (identifier + ".git");
}

}  // namespace sync_test
