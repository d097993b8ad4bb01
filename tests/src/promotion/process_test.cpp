/*
 * Checks how a state or a pull request is applied once its git data is there: which repositories
 * are touched, and how counts and errors are gathered. The state tests replace copying and
 * alignment with functions that record their calls, so plain directories serve as repositories.
 * The pull request test mixes both, with a fixed answer for the tagged owners and a real
 * repository in which the source's ref is created. The fields of the fake decide the answers and
 * are set before each call that depends on them.
 */
#include "src/promotion/process.hpp"

#include <gtest/gtest.h>

#include <map>

#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/git/commands.hpp"
#include "tests/src/git/git_fixture.hpp"

using namespace vesk::git;
using namespace vesk::testing;
namespace ev = vesk::nostr::events;
namespace pn = platform::nostr;
namespace fs = std::filesystem;

namespace {

// The event is not signed here. The parse result is dereferenced at once, so extra tags must leave
// the announcement parseable.
ev::RepositoryAnnouncement announce(const pn::PublicKey& owner, pn::Tags extra = {}) {
  pn::Event e;
  e.kind = 30617;
  e.pubkey = owner;
  e.tags = {{"d", "repo"}};
  e.tags.insert(e.tags.end(), extra.begin(), extra.end());
  return *ev::RepositoryAnnouncement::from_event(std::move(e));
}

ev::RepositoryState state_by(const pn::PublicKey& author) {
  ev::RepositoryState s;
  s.event.kind = 30618;
  s.event.pubkey = author;
  s.identifier = "repo";
  s.branches = {{"main", std::string(40, 'a')}};
  return s;
}

// Promotion's side, recorded: which repositories were copied into and
// aligned, with configurable answers.
struct FakeSync {
  std::vector<std::pair<fs::path, fs::path>> copies;
  std::vector<fs::path> aligned;
  std::map<std::string, bool> latest_for;  // by any maintainer key; default true
  std::map<fs::path, std::string> copy_error;  // by target
  // Created, updated, deleted, then whether HEAD was set. The three numbers differ, so a mixed-up
  // counter shows: two owners give 4, 2 and 6.
  sync::AlignResult align_counts{2, 1, 3, true};
  sync::PrRefSyncResult pr_result;

  // The functions hold a pointer to this object, so it must outlive them, and changing a field
  // later changes their answers.
  sync::RepositorySync services() {
    sync::RepositorySync s;
    s.is_latest_authorized_state = [this](const ev::RepositoryState&, const std::vector<std::string>& keys,
                                          const std::vector<ev::RepositoryState>&) {
      // The first key with an entry decides, in the order the caller passes them. Without an entry
      // the state counts as the latest.
      for (const auto& k : keys)
        if (auto it = latest_for.find(k); it != latest_for.end()) return it->second;
      return true;
    };
    s.copy_missing_oids_between_repos = [this](const fs::path& from, const fs::path& to,
                                               const ev::RepositoryState&) -> TextResult<void> {
      // Recorded before the error is looked up, so failed attempts are counted in copies too.
      copies.emplace_back(from, to);
      if (auto it = copy_error.find(to); it != copy_error.end()) return std::unexpected(it->second);
      return {};
    };
    s.align_repository_with_state = [this](const fs::path& repo, const ev::RepositoryState&) {
      aligned.push_back(repo);
      return align_counts;
    };
    s.sync_pr_refs_to_tagged_owner_repos = [this](const fs::path&, const auto&, const auto&, const auto&,
                                                  const fs::path&, const std::string&) { return pr_result; };
    return s;
  }
};

// Two owners, a and b, with one author as maintainer of both. Their directories are empty and not
// git repositories, so only their existence can matter to the code under test.
struct Owners {
  TempDir dir;
  pn::PublicKey author = pn::Keys::generate().public_key();
  pn::PublicKey a = pn::Keys::generate().public_key();
  pn::PublicKey b = pn::Keys::generate().public_key();
  authorization::RepositoryData data;
  fs::path repo_a, repo_b;
  Owners() {
    // The author lists both owners back, which makes it their maintainer.
    data.announcements = {announce(a, {{"maintainers", author.hex()}}), announce(b, {{"maintainers", author.hex()}}),
                          announce(author, {{"maintainers", a.hex(), b.hex()}})};
    repo_a = dir.path / pn::encode_npub(a) / "repo.git";
    repo_b = dir.path / pn::encode_npub(b) / "repo.git";
    fs::create_directories(repo_a);
    fs::create_directories(repo_b);
  }
};

}  // namespace

TEST(ProcessState, AlignsEveryAuthorizedOwnerAndSumsTheirCounts) {
  Owners o;
  FakeSync fake;
  // The source is a's repository, spelt with a trailing separator.
  auto r = process::process_state_with_git_data(state_by(o.author), fs::path(o.repo_a.string() + "/"), o.data,
                                                o.dir.path, fake.services());
  EXPECT_TRUE(r.errors.empty());
  // The source's owner counts as synced as well: its repository needs no copy but is aligned like
  // b's.
  EXPECT_EQ(r.repos_synced, 2u);
  EXPECT_EQ(r.refs_created, 4u);
  EXPECT_EQ(r.refs_updated, 2u);
  EXPECT_EQ(r.refs_deleted, 6u);
  ASSERT_EQ(fake.copies.size(), 1u);  // nothing copied into the source itself
  EXPECT_EQ(fake.copies[0].second, o.repo_b);
  EXPECT_EQ(fake.aligned.size(), 2u);
}

TEST(ProcessState, SkipRules) {
  struct Case {
    const char* name;
    // Runs on a fresh Owners and FakeSync and changes one condition. The announcements are already
    // built by then, so replacing author leaves them naming the old key.
    std::function<void(Owners&, FakeSync&)> arrange;
    std::uint64_t repos_synced;
    std::size_t errors;
  };
  const Case cases[] = {
      {"author maintains no owner",
       [](Owners& o, FakeSync&) { o.author = pn::Keys::generate().public_key(); }, 0, 0},
      {"repository missing", [](Owners& o, FakeSync&) { fs::remove_all(o.repo_b); }, 1, 0},
      // Both owners share one maintainer set (the author lists them both).
      {"newer authorized state", [](Owners& o, FakeSync& f) { f.latest_for[o.b.hex()] = false; }, 0, 0},
      {"owner without announcement of its own",
       [](Owners& o, FakeSync&) {
         // Entry 1 is b's. Once it carries a stranger's key, b's directory is left without an
         // announcement and the stranger has no directory, so only a is synced.
         o.data.announcements[1] = announce(o.b, {{"maintainers", o.author.hex()}});
         o.data.announcements[1].event.pubkey = pn::Keys::generate().public_key();
       },
       1, 0},
      {"copy fails", [](Owners& o, FakeSync& f) { f.copy_error[o.repo_b] = "git fetch failed for commit x: boom"; }, 1, 1},
  };
  for (const auto& c : cases) {
    Owners o;
    FakeSync fake;
    c.arrange(o, fake);
    auto r = process::process_state_with_git_data(state_by(o.author), o.repo_a, o.data, o.dir.path, fake.services());
    EXPECT_EQ(r.repos_synced, c.repos_synced) << c.name;
    EXPECT_EQ(r.errors.size(), c.errors) << c.name;
    if (c.errors) {
      EXPECT_EQ(r.errors[0], "git fetch failed for commit x: boom");
    }
    EXPECT_EQ(fake.aligned.size(), c.repos_synced) << c.name;
  }
}

TEST(ProcessState, CopyFailureStillProcessesTheNextOwner) {
  Owners o;
  FakeSync fake;
  // Belongs to neither owner, so both need a copy and both copies can fail. Nothing has to exist
  // there, since the fake only notes the path.
  auto source = o.dir.path / "elsewhere.git";
  fake.copy_error[o.repo_a] = "Invalid source path";
  fake.copy_error[o.repo_b] = "git fetch failed";
  auto r = process::process_state_with_git_data(state_by(o.author), source, o.data, o.dir.path, fake.services());
  EXPECT_EQ(r.repos_synced, 0u);
  EXPECT_EQ(r.errors.size(), 2u);
  EXPECT_EQ(fake.copies.size(), 2u);
  EXPECT_TRUE(fake.aligned.empty());
}

TEST(ProcessPr, CreatesTheSourceRefOnceAndNeverMovesIt) {
  SampleRepo repo;
  FakeSync fake;
  fake.pr_result = sync::PrRefSyncResult{{"copy to tagged owner failed"}, 1, 1};
  pn::Event pr;
  pr.kind = 1618;
  pr.id = *pn::EventId::from_hex(std::string(64, 'e'));
  authorization::RepositoryData data;
  std::string ref = "refs/nostr/" + std::string(64, 'e');

  auto first = process::process_pr_with_git_data(pr, repo.commit, repo.repo, data, repo.dir.path, "", fake.services());
  // One ref from the tagged owners' result plus the one made in the source. The source does not
  // add to repos_synced, which stays at the 1 reported.
  EXPECT_EQ(first.refs_created, 2u);
  EXPECT_EQ(first.repos_synced, 1u);
  EXPECT_EQ(first.errors, std::vector<std::string>{"copy to tagged owner failed"});
  EXPECT_EQ(get_ref_commit(repo.repo, ref), repo.commit);

  fake.pr_result = {};
  auto again = process::process_pr_with_git_data(pr, repo.commit, repo.repo, data, repo.dir.path, "", fake.services());
  EXPECT_EQ(again.refs_created, 0u);
  EXPECT_TRUE(again.errors.empty());

  // Already there at another commit: left alone, even for a different one.
  auto other = process::process_pr_with_git_data(pr, repo.tag, repo.repo, data, repo.dir.path, "", fake.services());
  EXPECT_EQ(other.refs_created, 0u);
  EXPECT_EQ(get_ref_commit(repo.repo, ref), repo.commit);

  // A failure to create it is reported after the tagged owners' errors.
  fake.pr_result = sync::PrRefSyncResult{{"first"}, 0, 0};
  // A new id gives a ref name that does not exist yet, so its creation is really tried.
  pr.id = *pn::EventId::from_hex(std::string(64, 'f'));
  auto bad = process::process_pr_with_git_data(pr, "not-an-oid", repo.repo, data, repo.dir.path, "", fake.services());
  ASSERT_EQ(bad.errors.size(), 2u);
  EXPECT_EQ(bad.errors[0], "first");
  EXPECT_EQ(bad.errors[1], "Invalid object id: not-an-oid");
  EXPECT_EQ(bad.refs_created, 0u);
}
