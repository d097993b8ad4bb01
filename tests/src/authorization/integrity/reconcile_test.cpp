/*
 * Checks what reconcile_view does to a real Git repository whose refs differ from an expectation,
 * and how log_issues limits its output. Each case gets a new Repo, lists its refs, and reconciles
 * from that listing, so a change made in between acts like a concurrent push. Results are checked
 * in the returned counters and issue categories, and in most cases by reading the refs again.
 */
#include <gtest/gtest.h>

#include <functional>

#include "src/authorization/integrity/reconcile.hpp"
#include "src/git/integrity/family_inspection.hpp"
#include "support/log_capture.hpp"
#include "tests/src/git/integrity/integrity_fixture.hpp"

namespace vesk::git::authorization_integrity {
namespace {

namespace fs = std::filesystem;
using namespace vesk::testing;

// Both commits are created in the family, and main in the view starts at c1, so moving it to c2
// needs no fetch. The member f has to stay first, because the initializers of c1 and c2 use it.
struct Repo {
  FamilyRoot f;
  std::string c1 = FamilyRoot::make_commit(f.family, "one");
  std::string c2 = FamilyRoot::make_commit(f.family, "two");
  Repo() { git_out(f.view, {"update-ref", "refs/heads/main", c1}); }
  // Lists the refs anew on each call, so it shows the state after reconciling. A missing ref gives
  // an empty string, which the cases use to check that a ref was deleted or not created.
  std::string ref(const std::string& name) {
    auto refs = integrity::list_refs(f.view);
    for (const auto& [n, oid] : *refs)
      if (n == name) return oid;
    return "";
  }
  RefList listing() { return *integrity::list_refs(f.view); }
};

// Ids are passed on unchecked, which lets cases supply malformed ones. HEAD defaults to main, so a
// case that leaves main out of refs must also pass another head.
ViewExpectation state(std::map<std::string, std::string> refs, std::optional<std::string> head = "refs/heads/main") {
  ViewExpectation e;
  e.has_authoritative_state = true;
  e.state_refs = std::move(refs);
  e.expected_head = std::move(head);
  return e;
}

// Keeps the order of the issues, so comparing with a list checks the order and also that nothing
// else was reported.
std::vector<std::string> categories(const ViewOutcome& o) {
  std::vector<std::string> out;
  for (const auto& i : o.issues) out.push_back(i.category);
  return out;
}

TEST(ReconcileView, RefsFollowTheAuthorizedStateOrAreReported) {
  struct Case {
    const char* name;
    std::function<void(Repo&)> before;  // runs before the listing
    std::function<ViewExpectation(Repo&)> expect;
    std::function<void(Repo&)> after;  // runs after the listing, before reconciling
    // When false, differences are counted in the refs_to_ fields and the repository stays as it
    // is.
    bool repair;
    std::function<void(Repo&, const ViewOutcome&)> check;
  };
  auto nothing = [](Repo&) {};
  const Case cases[] = {
      {"a hand-moved ref is moved back", nothing,
       [](Repo& r) { return state({{"refs/heads/main", r.c2}}); }, nothing, true,
       [](Repo& r, const ViewOutcome& o) {
         EXPECT_EQ(r.ref("refs/heads/main"), r.c2);
         EXPECT_EQ(o.refs_updated, 1u);
         EXPECT_TRUE(o.issues.empty());
       }},
      {"without repair it is only counted", nothing,
       [](Repo& r) { return state({{"refs/heads/main", r.c2}, {"refs/tags/v1", r.c1}}); }, nothing, false,
       [](Repo& r, const ViewOutcome& o) {
         // main exists at another commit and counts as an update; the tag does not exist and
         // counts as a creation. Neither is carried out.
         EXPECT_EQ(r.ref("refs/heads/main"), r.c1);
         EXPECT_EQ(o.refs_to_update, 1u);
         EXPECT_EQ(o.refs_to_create, 1u);
         EXPECT_EQ(r.ref("refs/tags/v1"), "");
       }},
      {"an abbreviated id never moves a ref", nothing,
       [](Repo& r) { return state({{"refs/heads/main", r.c2.substr(0, 12)}}); }, nothing, true,
       [](Repo& r, const ViewOutcome& o) {
         // Git itself resolves a unique 12-digit prefix, so the length has to be checked before
         // the value gets that far.
         EXPECT_EQ(r.ref("refs/heads/main"), r.c1);
         EXPECT_EQ(categories(o), std::vector<std::string>{"invalid_authoritative_oid"});
       }},
      {"39 hex digits and one other character", nothing,
       [](Repo& r) { return state({{"refs/heads/main", r.c2.substr(0, 39) + "g"}}); }, nothing, true,
       [](Repo& r, const ViewOutcome& o) {
         // The length of 40 is right here, so this case fails on the character alone.
         EXPECT_EQ(r.ref("refs/heads/main"), r.c1);
         EXPECT_EQ(categories(o), std::vector<std::string>{"invalid_authoritative_oid"});
       }},
      {"an object nobody has", nothing,
       [](Repo&) { return state({{"refs/heads/main", std::string(40, 'e')}}); }, nothing, true,
       [](Repo& r, const ViewOutcome& o) {
         // The id is well formed and passes the format check; it is the object lookup that fails,
         // hence a different category.
         EXPECT_EQ(r.ref("refs/heads/main"), r.c1);
         EXPECT_EQ(categories(o), std::vector<std::string>{"missing_authoritative_object"});
       }},
      {"a stale branch is kept without repair",
       [](Repo& r) { git_out(r.f.view, {"update-ref", "refs/heads/extra", r.c2}); },
       [](Repo& r) { return state({{"refs/heads/main", r.c1}}); }, nothing, false,
       [](Repo& r, const ViewOutcome& o) {
         // The State lists main alone, which makes the extra branch one to delete.
         EXPECT_EQ(o.refs_to_delete, 1u);
         EXPECT_EQ(r.ref("refs/heads/extra"), r.c2);
       }},
      {"and deleted with it",
       [](Repo& r) { git_out(r.f.view, {"update-ref", "refs/heads/extra", r.c2}); },
       [](Repo& r) { return state({{"refs/heads/main", r.c1}}); }, nothing, true,
       [](Repo& r, const ViewOutcome& o) {
         EXPECT_EQ(o.refs_deleted, 1u);
         EXPECT_EQ(r.ref("refs/heads/extra"), "");
       }},
      {"a ref that moved meanwhile is reported, not overwritten", nothing,
       [](Repo& r) { return state({{"refs/heads/main", r.c1}}); },
       [](Repo& r) { git_out(r.f.view, {"update-ref", "refs/heads/main", r.c2}); }, true,
       [](Repo& r, const ViewOutcome& o) {
         // According to the listing main is already at c1 and needs nothing. Only its value at
         // reconcile time shows the move to c2, and that newer value stays.
         EXPECT_EQ(r.ref("refs/heads/main"), r.c2);
         EXPECT_EQ(categories(o), std::vector<std::string>{"concurrent_ref_change"});
       }},
      {"a detached HEAD is set to the State's branch",
       [](Repo& r) { git_out(r.f.view, {"update-ref", "--no-deref", "HEAD", r.c1}); },
       [](Repo& r) { return state({{"refs/heads/main", r.c1}}); }, nothing, true,
       [](Repo& r, const ViewOutcome& o) {
         EXPECT_EQ(o.heads_set, 1u);
         // The setup wrote a commit id into HEAD itself. symbolic-ref fails on a detached HEAD, so
         // this read also shows that HEAD names a branch again.
         EXPECT_EQ(git_out(r.f.view, {"symbolic-ref", "HEAD"}), "refs/heads/main");
       }},
      {"a HEAD the State does not declare",
       nothing, [](Repo& r) { return state({{"refs/heads/main", r.c1}}, "refs/heads/other"); }, nothing, true,
       [](Repo&, const ViewOutcome& o) {
         // The head names refs/heads/other, which is not among the State's refs, so HEAD would
         // point at a branch that the State does not provide.
         EXPECT_EQ(categories(o), std::vector<std::string>{"invalid_authoritative_head"});
       }},
      {"without a State, branches are kept and reported",
       [](Repo& r) { git_out(r.f.view, {"update-ref", "refs/notes/commits", r.c2}); },
       [](Repo&) { return ViewExpectation{}; }, nothing, true,
       [](Repo& r, const ViewOutcome& o) {
         // There is no State to compare main with, so it is reported and not deleted, even with
         // repair on. The notes ref gets its own category and is kept too.
         EXPECT_EQ(categories(o), (std::vector<std::string>{"state_ref_without_authoritative_state",
                                                             "unrecognized_served_ref"}));
         EXPECT_EQ(r.ref("refs/notes/commits"), r.c2);
       }},
      {"a held State defers all State decisions",
       [](Repo& r) { git_out(r.f.view, {"update-ref", "refs/heads/extra", r.c2}); },
       [](Repo& r) {
         auto e = state({{"refs/heads/main", r.c2}});
         // The State wants main at c2 and does not list extra. Without this flag main would be
         // moved and extra deleted, as in the cases above.
         e.authorized_state_pending = true;
         return e;
       },
       nothing, true,
       [](Repo& r, const ViewOutcome& o) {
         EXPECT_EQ(categories(o), std::vector<std::string>{"pending_authorized_state"});
         EXPECT_EQ(r.ref("refs/heads/main"), r.c1);
         EXPECT_EQ(r.ref("refs/heads/extra"), r.c2);
       }},
      {"pull-request refs: created, pending, unscoped and unauthorized",
       [](Repo& r) {
         // Creates refs b, c and d but not a, so that a is the one left to create. Each id is a C
         // string, and *id is its single character.
         for (auto id : {"b", "c", "d"}) git_out(r.f.view, {"update-ref", "refs/nostr/" + std::string(64, *id), r.c1});
       },
       [](Repo& r) {
         auto e = state({{"refs/heads/main", r.c1}});
         e.pr_refs["refs/nostr/" + std::string(64, 'a')] = r.c2;
         e.pending_pr_refs["refs/nostr/" + std::string(64, 'b')] = r.c1;
         e.unscoped_placeholder_refs["refs/nostr/" + std::string(64, 'c')] = r.c1;
         return e;
       },
       nothing, true,
       [](Repo& r, const ViewOutcome& o) {
         EXPECT_EQ(o.refs_created, 1u);
         EXPECT_EQ(r.ref("refs/nostr/" + std::string(64, 'a')), r.c2);
         // b is expected from a held entry and matches, so it raises nothing. c is held without a
         // repository, and d is in none of the maps; both are reported, and d is shown to survive
         // repair.
         EXPECT_EQ(categories(o), (std::vector<std::string>{"unscoped_pending_placeholder", "unauthorized_pr_ref"}));
         EXPECT_EQ(r.ref("refs/nostr/" + std::string(64, 'd')), r.c1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Repo r;
    c.before(r);
    // Has to come before c.after, or the listing would already contain the concurrent change.
    auto listed = r.listing();
    auto expectation = c.expect(r);
    c.after(r);
    // Works from the earlier listing on purpose; a new one taken here would hide the case of a ref
    // that moved meanwhile.
    auto outcome = reconcile_view(r.f.view, expectation, listed, storage::ObjectFormat::Sha1, c.repair);
    ASSERT_TRUE(outcome) << outcome.error().report();
    c.check(r, *outcome);
  }
}

TEST(ReconcileView, IssuesBeyondSixteenAreSuppressedInOneLine) {
  // Twenty issues against a limit of sixteen: sixteen get a line each, and the other four are
  // covered by one line that says suppressed=4.
  std::vector<IntegrityIssue> issues(20, IntegrityIssue{"unauthorized_pr_ref", "refs/nostr/x", {}, {}, "d"});
  AuthorizationPass pass;
  pass.trigger = "manual";
  // Created before log_issues runs, so that its lines are captured.
  LogCapture logs;
  log_issues(issues, *storage::FamilyKey::sha1("repo"), "/v", ViewIdentity{}, pass);
  EXPECT_EQ(logs.count("Git authorization-integrity requires manual inspection"), 16u);
  auto suppressed = logs.matching("ERROR Additional Git authorization-integrity issues suppressed for this view");
  ASSERT_EQ(suppressed.size(), 1u);
  EXPECT_NE(suppressed[0].find("suppressed=4"), std::string::npos) << suppressed[0];
}

}  // namespace
}  // namespace vesk::git::authorization_integrity
