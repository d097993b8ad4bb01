/*
 * Checks which ref updates a git push may make, judged by Nostr events. Decisions draw on a
 * database of accepted events and on a purgatory of events and placeholders still waiting; `World`
 * fills both, so each kind of pull-request ref has a known id. The tests work outwards: one ref
 * against its event, an event against a contributor's scope, whole receive-pack bodies through
 * `authorize_push`, and last the rewriting of bodies whose updates are already applied. The
 * database can be made to fail, because a failed lookup counts as absence for pull-request refs
 * and as an error for branches.
 */
#include "src/authorization/authorize_push.hpp"

#include <gtest/gtest.h>

#include "pellam/memory_database.hpp"
#include "platform/async/runtime.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/authorization/nostr_refs.hpp"

using namespace vesk::git::authorization;
namespace pn = platform::nostr;
namespace pg = vesk::purgatory;
namespace asio = boost::asio;

namespace {

// Forty hex digits, the length of a SHA-1 object id. `Z` is git's all-zero id for no object: as
// the old id it means the ref is created, as the new id that it is deleted.
const std::string A(40, 'a'), B(40, 'b'), Z(40, '0');

// The in-memory store, with lookups that can be made to fail.
class FlakyDb final : public corvex::Corvex {
 public:
  pellam::MemoryDatabase inner{pellam::MemoryStore::make_default()};
  // Looked at by `event_by_id` and `query` alone. Saving and the other calls go through
  // regardless, and a test can set it after `World` has stored its events.
  bool failing = false;

  std::string fmt() const override { return "FlakyDb"; }
  std::string_view backend() const override { return "in-memory"; }
  corvex::FeatureFlags features() const override { return inner.features(); }
  asio::awaitable<corvex::Result<corvex::SaveEventStatus>> save_event(const pn::Event& e) override {
    auto r = co_await inner.save_event(e);
    co_return r;
  }
  asio::awaitable<corvex::Result<corvex::DatabaseEventStatus>> check_id(const pn::EventId& id) override {
    auto r = co_await inner.check_id(id);
    co_return r;
  }
  asio::awaitable<corvex::Result<std::optional<pn::Event>>> event_by_id(const pn::EventId& id) override {
    // The text matters: the branch case of the database failure test expects it at the end of the
    // reported error.
    if (failing) co_return corvex::fail(corvex::Error(corvex::ErrorKind::Storage, "disk on fire"));
    auto r = co_await inner.event_by_id(id);
    co_return r;
  }
  asio::awaitable<corvex::Result<std::size_t>> count(pn::Filter f) override {
    auto r = co_await inner.count(std::move(f));
    co_return r;
  }
  asio::awaitable<corvex::Result<corvex::Events>> query(pn::Filter f) override {
    if (failing) co_return corvex::fail(corvex::Error(corvex::ErrorKind::Storage, "disk on fire"));
    auto r = co_await inner.query(std::move(f));
    co_return r;
  }
  asio::awaitable<corvex::Result<std::vector<corvex::NegentropyItem>>> negentropy_items(pn::Filter f) override {
    auto r = co_await inner.negentropy_items(std::move(f));
    co_return r;
  }
  asio::awaitable<corvex::Result<void>> delete_events(pn::Filter f) override {
    auto r = co_await inner.delete_events(std::move(f));
    co_return r;
  }
  asio::awaitable<corvex::Result<void>> wipe() override {
    auto r = co_await inner.wipe();
    co_return r;
  }
};

std::string pkt(const std::string& payload) {
  char len[5];
  // The length in front counts its own four digits: a payload of 4 bytes gives `0008`. The buffer
  // holds four digits and the terminator, so payloads must stay at or below 65531 bytes.
  std::snprintf(len, sizeof len, "%04zx", payload.size() + 4);
  return std::string(len) + payload;
}

// A receive-pack request: the commands (capabilities on the first), a
// flush and a stand-in for the pack.
std::string push_body(const std::vector<RefUpdate>& updates) {
  std::string body;
  for (std::size_t i = 0; i < updates.size(); ++i) {
    const auto& u = updates[i];
    std::string line = u.old_oid + " " + u.new_oid + " " + u.ref_name;
    // The length is given because the literal starts with a NUL, where a plain conversion would
    // stop and yield an empty string. NUL, 13 letters and signs, a blank and 13 more make 28.
    if (i == 0) line += std::string("\0report-status side-band-64k", 28);
    body += pkt(line + "\n");
  }
  return body + "0000PACK-DATA";
}

// The first form names the ref of a real event, the second one of an id made of a single repeated
// digit, such as `c` for a placeholder or `e` for an id nothing is held under.
std::string nostr_ref(const pn::EventId& id) { return "refs/nostr/" + id.hex(); }
std::string nostr_ref(char c) { return "refs/nostr/" + std::string(64, c); }

// The repository "repo" of `owner`, a pull-request event stored in the
// database, one held in purgatory, and placeholders with and without a
// contributor scope.
struct World {
  platform::async::Runtime rt{1};
  FlakyDb db;
  pg::Purgatory purgatory{"/nonexistent"};
  pn::Keys owner = pn::Keys::generate();
  pn::Keys submitter = pn::Keys::generate();
  pn::Event stored_pr, held_pr;

  World() {
    // The announcement makes `repo` known as the owner's repository. Pull-request events point to
    // it through an `a` tag made of this kind, the owner's key and the identifier.
    auto announcement = *pn::EventBuilder(30617, "").tags({{"d", "repo"}}).sign(owner);
    stored_pr = pr_event({{"c", A}});
    // The extra tag keeps the two events apart. A Nostr event id is a hash of the event's fields,
    // so with the same signer, commit and creation second both would otherwise get the same id.
    held_pr = pr_event({{"c", A}, {"t", "held"}});
    rt.block_on(save(announcement));
    rt.block_on(save(stored_pr));
    pg::PrPurgatoryEntry held;
    held.event = held_pr;
    held.commit = A;
    purgatory.hold_pr(held_pr.id.hex(), held);
    // A placeholder is an entry without an event. The scope is filled in after the first one is
    // held, so the entry under `c` is held without a scope and the one under `d` with the
    // submitter's.
    pg::PrPurgatoryEntry placeholder;
    placeholder.commit = A;
    purgatory.hold_pr(std::string(64, 'c'), placeholder);
    placeholder.prs_scope = pg::PrsPlaceholderScope{submitter.public_key(), "repo"};
    purgatory.hold_pr(std::string(64, 'd'), placeholder);
  }

  pn::Event pr_event(pn::Tags tags) {
    // Added for every caller, so tests pass just the tags they vary. Cases that need another
    // repository or signer build their event by hand.
    tags.push_back({"a", "30617:" + owner.public_key().hex() + ":repo"});
    return *pn::EventBuilder(1618, "").tags(std::move(tags)).sign(submitter);
  }

  asio::awaitable<void> save(pn::Event e) {
    // The check below has to be an EXPECT: a failing ASSERT uses a plain `return`, which a
    // coroutine may not contain.
    auto r = co_await db.save_event(e);
    EXPECT_TRUE(r);
  }

  // The state is signed by the owner, unlike the pull-request events, which the submitter signs.
  // Each tag passed in names a ref and the commit it should have.
  void hold_state(pn::Tags refs) {
    refs.insert(refs.begin(), {"d", "repo"});
    auto e = *pn::EventBuilder(30618, "").tags(std::move(refs)).created_at(10).sign(owner);
    purgatory.hold_state({e, "repo", owner.public_key()});
  }

  // A null scope stands for a plain push to the owner's repository, any other for a push through a
  // contributor's /prs/ endpoint.
  NostrRefPreValidation pre_validate(const std::string& ref, const std::string& oid, const PrsScope* scope = nullptr) {
    return rt.block_on(pre_validate_refs_nostr_push(ref, oid, db, purgatory, scope));
  }

  std::expected<AuthorizationResult, std::string> authorize(const std::vector<RefUpdate>& updates) {
    // Kept in a local so that the bytes outlive the coroutine, which `block_on` runs to its end
    // before returning.
    const std::string body = push_body(updates);
    return rt.block_on(authorize_push(owner.public_key().hex(), "repo", "/nonexistent/view.git", body, db, purgatory));
  }
};

// "known accepted", "known held", "placeholder", "unknown" or the refusal.
std::string describe(const NostrRefPreValidation& v) {
  using V = NostrRefPreValidation;
  // `accepted` tells the source of the event: the database when true, purgatory when false.
  if (auto* k = std::get_if<V::KnownEvent>(&v.outcome)) return k->accepted ? "known accepted" : "known held";
  if (std::holds_alternative<V::ExistingPlaceholder>(v.outcome)) return "placeholder";
  if (std::holds_alternative<V::Unknown>(v.outcome)) return "unknown";
  return std::get<V::Refused>(v.outcome).reason;
}

}  // namespace

TEST(NostrRefs, EachUpdateAgainstItsEvent) {
  World w;
  const std::string stored = w.stored_pr.id.hex(), held = w.held_pr.id.hex();
  // The endpoint test, the third member, stays empty in both scopes. These cases use them against
  // placeholders, where submitter and identifier are what is compared.
  PrsScope same{w.submitter.public_key(), "repo", {}};
  PrsScope other{pn::Keys::generate().public_key(), "repo", {}};
  struct Case {
    const char* name;
    std::string ref, oid;
    const PrsScope* scope;
    std::string want;
  };
  // An id must be 64 lower-case hex digits, so a valid number in capitals is refused. An event
  // binds its ref to one commit, but a placeholder does not: the one under `c` was held with `A`
  // and still takes `B`. A scoped placeholder refuses a different scope, not the absence of one.
  // Deletion is refused with a placeholder as well as without.
  const Case cases[] = {
      {"outside refs/nostr/", "refs/heads/main", A, nullptr, "ref refs/heads/main is outside refs/nostr/"},
      {"not an event id", "refs/nostr/xyz", A, nullptr, "Invalid event ID format in ref: refs/nostr/xyz"},
      {"upper-case id", "refs/nostr/" + std::string(64, 'E'), A, nullptr,
       "Invalid event ID format in ref: refs/nostr/" + std::string(64, 'E')},
      {"stored event, its commit", "refs/nostr/" + stored, A, nullptr, "known accepted"},
      {"stored event, another commit", "refs/nostr/" + stored, B, nullptr,
       "PR event " + stored + " specifies commit " + A + ", but push contains " + B},
      {"held event, its commit", "refs/nostr/" + held, A, nullptr, "known held"},
      {"held event, another commit", "refs/nostr/" + held, B, nullptr,
       "PR event " + held + " (purgatory) specifies commit " + A + ", but push contains " + B},
      {"placeholder without scope", nostr_ref('c'), B, nullptr, "placeholder"},
      {"scoped placeholder, plain push", nostr_ref('d'), A, nullptr, "placeholder"},
      {"scoped placeholder, same scope", nostr_ref('d'), A, &same, "placeholder"},
      {"scoped placeholder, another scope", nostr_ref('d'), A, &other,
       "ref " + nostr_ref('d') + " pre-registered under a different /prs/ scope (" + w.submitter.public_key().hex() +
           "/repo)"},
      {"no event, no placeholder", nostr_ref('e'), A, nullptr, "unknown"},
      {"deleting a ref no event speaks for", nostr_ref('e'), Z, nullptr,
       "ref " + nostr_ref('e') + " cannot be deleted: no pull-request event authorises it"},
      {"deleting a placeholder's ref", nostr_ref('c'), Z, nullptr,
       "ref " + nostr_ref('c') + " cannot be deleted: no pull-request event authorises it"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(w.pre_validate(c.ref, c.oid, c.scope)), c.want) << c.name;

  // A failing database counts as absence: a stored event is then unknown,
  // never a refusal.
  w.db.failing = true;
  // With a working database this very update is refused, as the stored event names `A`. The held
  // event below is found in purgatory and does not depend on the database.
  EXPECT_EQ(describe(w.pre_validate("refs/nostr/" + stored, B)), "unknown");
  EXPECT_EQ(describe(w.pre_validate("refs/nostr/" + held, A)), "known held");
}

TEST(NostrRefs, KnownEventAgainstAContributorScope) {
  World w;
  const std::string npub = pn::encode_npub(w.submitter.public_key());
  const std::string endpoint = "https://relay.test/prs/" + npub + "/repo.git";
  // The endpoint test is a function given one URL at a time. This one accepts exactly the
  // submitter's own endpoint and refers to the local string, which outlives the scope.
  PrsScope scope{w.submitter.public_key(), "repo", [&](std::string_view url) { return url == endpoint; }};
  const std::string no_clone = "has no `clone` tag naming this relay's /prs/" + npub + "/repo.git endpoint";
  auto stranger = pn::Keys::generate();
  const std::string a_tag = "30617:" + w.owner.public_key().hex() + ":";
  struct Case {
    const char* name;
    pn::Event event;
    std::optional<std::string> want;
  };
  // Each case after the first breaks one condition and fits otherwise, so the expected text shows
  // which check answered. In the fitting event the endpoint is the second URL of its `clone` tag,
  // which proves that the values after the first are looked at too.
  const Case cases[] = {
      {"fits", w.pr_event({{"c", A}, {"clone", "https://elsewhere.test/x.git", endpoint}}), std::nullopt},
      {"no c tag", w.pr_event({{"clone", endpoint}}), "specifies commit (none), but push contains " + A},
      {"signed by someone else",
       *pn::EventBuilder(1618, "").tags({{"c", A}, {"a", a_tag + "repo"}, {"clone", endpoint}}).sign(stranger),
       "is signed by " + stranger.public_key().hex() + " which does not match /prs/ submitter " +
           w.submitter.public_key().hex()},
      {"another repository",
       *pn::EventBuilder(1618, "").tags({{"c", A}, {"a", a_tag + "other"}, {"clone", endpoint}}).sign(w.submitter),
       "has a-tag identifier other which does not match /prs/ identifier repo"},
      {"clone tag names another endpoint", w.pr_event({{"c", A}, {"clone", "https://relay.test/x.git"}}), no_clone},
      {"no clone tag", w.pr_event({{"c", A}}), no_clone},
  };
  // No value means the event fits. A mismatch comes back as the end of a sentence, without the `PR
  // event` and id that stand in front of it in the refusals of the test above.
  for (const auto& c : cases) EXPECT_EQ(describe_known_event_mismatch(c.event, A, &scope), c.want) << c.name;

  // Without a scope only the commit counts.
  EXPECT_EQ(describe_known_event_mismatch(w.pr_event({{"c", A}}), A, nullptr), std::nullopt);
  // A scope without its endpoint test names no endpoint.
  PrsScope blind{w.submitter.public_key(), "repo", {}};
  // The event is the fitting one from the first case, so the missing endpoint test is the one
  // thing that can cause the mismatch.
  EXPECT_EQ(describe_known_event_mismatch(cases[0].event, A, &blind), no_clone);
}

TEST(AuthorizePush, PullRequestRefsBranchesAndPlaceholders) {
  const std::string nostr_only = "Push accepted: refs/nostr/ refs checked against their pull-request events";
  const std::string fresh_id(64, 'e');
  struct Case {
    const char* name;
    bool hold_main_state;
    // Functions of the world, because keys are generated anew for each case and the event ids,
    // which these texts and refs contain, exist only once it is built.
    std::function<std::vector<RefUpdate>(const World&)> updates;
    bool authorized;
    std::function<std::string(const World&)> reason;
    // The refs whose authorising event is not in the database yet: those with a held event, a held
    // state or a placeholder. A ref of a stored event is not listed. Branches come before
    // pull-request refs, whatever their order in the push.
    std::function<std::vector<std::string>(const World&)> pending;
    // Counts the held events the decision relied on: a held pull-request event or a held state
    // gives 1, a placeholder or a stored event 0.
    std::size_t purgatory_events;
    bool placeholder;  // the unknown id now has a placeholder for the owner's repository
  };
  auto text = [](std::string s) { return [s](const World&) { return s; }; };
  auto none = [](const World&) { return std::vector<std::string>{}; };
  const Case cases[] = {
      {"pull-request ref without its event", false,
       [](const World&) { return std::vector<RefUpdate>{{Z, A, nostr_ref('e')}}; }, true, text(nostr_only),
       [](const World&) { return std::vector<std::string>{nostr_ref('e')}; }, 0, true},
      {"pull-request ref of a stored event", false,
       [](const World& w) { return std::vector<RefUpdate>{{Z, A, nostr_ref(w.stored_pr.id)}}; }, true,
       text(nostr_only), none, 0, false},
      {"pull-request ref of a held event", false,
       [](const World& w) { return std::vector<RefUpdate>{{Z, A, nostr_ref(w.held_pr.id)}}; }, true, text(nostr_only),
       [](const World& w) { return std::vector<std::string>{nostr_ref(w.held_pr.id)}; }, 1, false},
      {"a mismatching pull-request ref refuses the whole push", false,
       [](const World& w) {
         // The first ref would pass alone and leave a placeholder. Paired with a mismatch it must
         // leave none, which the lookup of the fresh id at the end of the loop confirms.
         return std::vector<RefUpdate>{{Z, A, nostr_ref('e')}, {Z, B, nostr_ref(w.stored_pr.id)}};
       },
       false,
       [](const World& w) {
         return "PR event " + w.stored_pr.id.hex() + " specifies commit " + A + ", but push contains " + B;
       },
       none, 0, false},
      {"pull-request ref beside a branch no state authorises", false,
       [](const World&) { return std::vector<RefUpdate>{{Z, A, nostr_ref('e')}, {Z, A, "refs/heads/main"}}; }, false,
       text("No state events in purgatory"), none, 0, false},
      {"pull-request ref beside a branch a held state authorises", true,
       [](const World&) { return std::vector<RefUpdate>{{Z, A, nostr_ref('e')}, {Z, A, "refs/heads/main"}}; }, true,
       text("Authorized by state event in purgatory"),
       [](const World&) { return std::vector<std::string>{"refs/heads/main", nostr_ref('e')}; }, 1, true},
      {"internal ref beside a pull-request ref", true,
       [](const World&) { return std::vector<RefUpdate>{{Z, A, nostr_ref('e')}, {Z, A, "refs/quorl/retained/x"}}; },
       false,
       text("Ref refs/quorl/retained/x push rejected: only refs/heads/, refs/tags/ and refs/nostr/ refs may be pushed"),
       none, 0, false},
      {"all-zero command on a branch", false,
       [](const World&) { return std::vector<RefUpdate>{{Z, Z, "refs/heads/main"}}; }, false,
       text("No state events in purgatory"), none, 0, false},
  };
  for (const auto& c : cases) {
    // A new world per case, or a placeholder made by one accepted push would still be there for
    // the next.
    World w;
    if (c.hold_main_state) w.hold_state({{"refs/heads/main", A}});
    auto r = w.authorize(c.updates(w));
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->authorized, c.authorized) << c.name;
    EXPECT_EQ(r->reason, c.reason(w)) << c.name;
    EXPECT_EQ(r->pending, c.pending(w)) << c.name;
    EXPECT_EQ(r->purgatory_events.size(), c.purgatory_events) << c.name;
    // Placeholders are made only for an authorised push.
    auto fresh = w.purgatory.find_pr(fresh_id);
    // Expected exactly where an accepted push named the `e` ref, and absent after a refusal even
    // if that ref was fine by itself.
    ASSERT_EQ(fresh.has_value(), c.placeholder) << c.name;
    if (fresh) {
      EXPECT_FALSE(fresh->event) << c.name;
      // The entry records where the ref was pushed: the owner's key, the repository and the
      // commit.
      EXPECT_EQ(fresh->standard_refs, (std::vector<pg::StandardPrRef>{{w.owner.public_key(), "repo", A}})) << c.name;
    }
  }
}

// The entry under `c` starts with commit `A` and no recorded repository. A push of `B` is
// accepted, and `B` is the commit recorded for the owner's repository.
TEST(AuthorizePush, ExistingPlaceholderRecordsTheOwnerRepository) {
  World w;
  auto r = w.authorize({{Z, B, nostr_ref('c')}});
  ASSERT_TRUE(r && r->authorized) << (r ? r->reason : r.error());
  EXPECT_EQ(r->pending, (std::vector<std::string>{nostr_ref('c')}));
  auto entry = w.purgatory.find_pr(std::string(64, 'c'));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->standard_refs, (std::vector<pg::StandardPrRef>{{w.owner.public_key(), "repo", B}}));
}

TEST(AuthorizePush, DatabaseFailure) {
  World w;
  // Set after the constructor, so the events are stored and cannot be read.
  w.db.failing = true;
  // Branches need the repository data: the failure is an error.
  auto r = w.authorize({{Z, A, "refs/heads/main"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Database query failed: disk on fire");
  // Pull-request refs alone never read it; their lookups count as absence.
  auto pr = w.authorize({{Z, B, nostr_ref(w.stored_pr.id)}});
  // The stored event names `A` and the push brings `B`, a mismatch that is refused while lookups
  // work. Here the event counts as missing, and the push is accepted as one ahead of its event.
  ASSERT_TRUE(pr);
  EXPECT_TRUE(pr->authorized) << pr->reason;
}

// An update counts as applied when the view already holds its new id; its old id is then replaced
// by that same value. For main, which is at `B`, the command `A` to `B` becomes `B` to `B`, while
// `B` to `A` stays as it is.
TEST(NormalizeAppliedRefUpdates, RewritesOnlyWhatTheViewAlreadyHas) {
  const CurrentRefs current{{"refs/heads/main", B}, {"refs/tags/v1", A}, {nostr_ref('e'), B}};
  const std::string caps = std::string("\0report-status side-band-64k", 28);
  struct Case {
    const char* name;
    std::string body, want;
  };
  // Old and new ids have the same length, so a rewrite changes no packet length, and capabilities
  // and pack bytes must come through untouched. The `e` ref meets the condition for a rewrite,
  // being at `B` already, and is still left alone because of its prefix.
  const Case cases[] = {
      {"stale old id of an applied update", pkt(A + " " + B + " refs/heads/main" + caps + "\n") + "0000PACK",
       pkt(B + " " + B + " refs/heads/main" + caps + "\n") + "0000PACK"},
      {"second command rewritten, first kept",
       pkt(Z + " " + A + " refs/heads/dev" + caps + "\n") + pkt(Z + " " + A + " refs/tags/v1\n") + "0000PACK",
       pkt(Z + " " + A + " refs/heads/dev" + caps + "\n") + pkt(A + " " + A + " refs/tags/v1\n") + "0000PACK"},
      {"update the view does not have yet", pkt(B + " " + A + " refs/heads/main\n") + "0000",
       pkt(B + " " + A + " refs/heads/main\n") + "0000"},
      {"pull-request refs are left alone", pkt(A + " " + B + " " + nostr_ref('e') + "\n") + "0000",
       pkt(A + " " + B + " " + nostr_ref('e') + "\n") + "0000"},
      {"deletion of a missing ref is left alone", pkt(A + " " + Z + " refs/heads/gone\n") + "0000",
       pkt(A + " " + Z + " refs/heads/gone\n") + "0000"},
      {"malformed section is left alone", "zzzz" + A, "zzzz" + A},
  };
  for (const auto& c : cases) {
    const auto out = normalize_applied_ref_updates(c.body, current);
    EXPECT_EQ(out, c.want) << c.name;
    // Parsing both bodies again shows that a rewrite neither drops nor adds a command, also for
    // the malformed one.
    EXPECT_EQ(parse_pushed_refs(out).size(), parse_pushed_refs(c.body).size()) << c.name;
  }
}
