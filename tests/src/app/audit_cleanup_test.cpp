/*
 * Runs one cleanup pass over an in-memory event database and a temporary git root, then checks
 * which directories and which events are left. Each owner gets its own key pair, and its npub
 * names its directory under the root, so the cases don't disturb each other. Events are signed
 * with timestamps set relative to a fixed clock, and that same clock is handed to the cleanup.
 * Events and directories are checked separately, because an event can go while no directory is
 * deleted for it.
 */
#include "src/app/audit_cleanup.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "pellam/memory_database.hpp"
#include "platform/async/runtime.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "support/server_fixture.hpp"

namespace pn = platform::nostr;
namespace fs = std::filesystem;

namespace {

constexpr pn::Timestamp kNow = 1'000'000;
// 1,000,000 - 7200 = 992,800. The test hands over just kNow, so this offset has to agree with the
// age limit that the cleanup applies itself.
constexpr pn::Timestamp kCutoff = kNow - 7200;

struct Owner {
  pn::Keys keys = pn::Keys::generate();
  // Built from keys, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string npub = pn::encode_npub(keys.public_key());
};

pn::Event make(const Owner& o, pn::Kind kind, pn::Timestamp t, pn::Tags tags) {
  return *pn::EventBuilder(kind, "").tags(std::move(tags)).created_at(t).sign(o.keys);
}

// The d tag carries the repository identifier, which the test pairs with the directory
// <npub>/<id>.git. With marked false the marker tag is left out, and age alone must not get the
// event removed.
pn::Event announcement(const Owner& o, const std::string& id, pn::Timestamp t, bool marked = true) {
  pn::Tags tags{{"d", id}};
  if (marked) tags.push_back({"t", vesk::audit_cleanup::kMarker});
  return make(o, 30617, t, std::move(tags));
}

void make_repo(const fs::path& dir) {
  fs::create_directories(dir / "objects");
  std::ofstream(dir / "HEAD") << "ref: refs/heads/main\n";
}

}  // namespace

TEST(AuditCleanup, RemovesOldMarkedRepositoriesAndEventsOnlyInsideTheGitRoot) {
  platform::async::Runtime rt(2);
  vesk::testing::TempDir tmp("audit");
  const fs::path root = tmp.path() / "git";
  fs::create_directories(root);
  auto db = std::make_shared<pellam::MemoryDatabase>(pellam::MemoryStore::make_default());

  Owner shared, single, young, never, escaper, linked;
  // At the cutoff exactly: cleaned. The owner keeps another repository.
  auto at_cutoff = announcement(shared, "audit", kCutoff);
  make_repo(root / shared.npub / "audit.git");
  make_repo(root / shared.npub / "real.git");
  auto unmarked = announcement(shared, "real", kCutoff - 100, false);
  // The owner's only repository: the owner directory goes too.
  auto only = announcement(single, "only", kCutoff - 50);
  make_repo(root / single.npub / "only.git");
  // One second too young: kept.
  auto fresh = announcement(young, "fresh", kCutoff + 1);
  make_repo(root / young.npub / "fresh.git");
  // A repository that was never created.
  auto absent = announcement(never, "ghost", kCutoff - 1);
  // An identifier that climbs out of the root, and an owner directory that
  // is a link to elsewhere: nothing outside the root is touched.
  auto climbing = announcement(escaper, "../../escape", kCutoff - 1);
  // Joined to the owner's directory the identifier gives git/<npub>/../../escape.git, which is
  // this directory beside the root.
  make_repo(tmp.path() / "escape.git");
  make_repo(tmp.path() / "elsewhere" / "victim.git");
  fs::create_directory_symlink(tmp.path() / "elsewhere", root / linked.npub);
  auto via_link = announcement(linked, "victim", kCutoff - 1);
  // Other marked events of any kind go when old enough; unmarked ones stay.
  auto old_note = make(single, 1, kCutoff - 10, {{"t", vesk::audit_cleanup::kMarker}});
  auto young_note = make(single, 1, kCutoff + 10, {{"t", vesk::audit_cleanup::kMarker}});
  auto plain_note = make(single, 1, kCutoff - 10, {});

  // A failed save has to stop the test here, since an event that was not stored would later look
  // like one that was cleaned up.
  for (const auto* e : {&at_cutoff, &unmarked, &only, &fresh, &absent, &climbing, &via_link, &old_note, &young_note,
                        &plain_note})
    ASSERT_TRUE(rt.block_on(db->save_event(*e)));

  rt.block_on(vesk::audit_cleanup::run_audit_cleanup_once(*db, root, nullptr, kNow));

  EXPECT_FALSE(fs::exists(root / shared.npub / "audit.git"));
  EXPECT_TRUE(fs::exists(root / shared.npub / "real.git"));
  EXPECT_FALSE(fs::exists(root / single.npub));
  EXPECT_TRUE(fs::exists(root / young.npub / "fresh.git"));
  // Looking for HEAD inside also catches a directory that was emptied but left standing.
  EXPECT_TRUE(fs::exists(tmp.path() / "escape.git" / "HEAD"));
  EXPECT_TRUE(fs::exists(tmp.path() / "elsewhere" / "victim.git" / "HEAD"));

  auto left = rt.block_on(db->query(pn::Filter{}));
  ASSERT_TRUE(left);
  std::set<pn::EventId> ids;
  for (const auto& e : *left) ids.insert(e.id);
  // Six of the ten events are gone, among them those for the ghost, the climbing identifier and
  // the linked owner, whose events go although no repository of theirs was deleted.
  EXPECT_EQ(ids, (std::set<pn::EventId>{unmarked.id, fresh.id, young_note.id, plain_note.id}));
}
