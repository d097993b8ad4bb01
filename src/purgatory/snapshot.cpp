// Saving the purgatory to "purgatory-state.json" and restoring it.
#include "src/purgatory/snapshot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "platform/async/runtime.hpp"
#include "platform/base/encoding.hpp"
#include "platform/base/log.hpp"
#include "src/git/migration/objects.hpp"
#include "src/purgatory/persistence.hpp"
#include "src/util/atomic_file.hpp"

namespace vesk::purgatory {

namespace fs = std::filesystem;
namespace pn = platform::nostr;
using platform::log::field;
using SysTime = std::chrono::system_clock::time_point;
using std::chrono::seconds;

namespace {

// Offsets and stored times beyond this are clamped, so that converting
// them cannot overflow the clocks.
constexpr seconds kMaxSpan{seconds(100LL * 365 * 86400)};

// Steady-clock times mean nothing to another process, so they are stored as whole seconds after
// the capture. Fractions are cut (90.7 s becomes 90) and a past time becomes 0, so a creation time
// before the capture loses its age and comes back as the moment of the restore.
std::uint64_t offset_of(MonoTime t, MonoTime m) {
  if (t < m) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<seconds>(t - m).count());
}

std::string debug_time(SysTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return fmt::format("SystemTime {{ tv_sec: {}, tv_nsec: {} }}", ns / 1'000'000'000, ns % 1'000'000'000);
}

}  // namespace

namespace persistence {

// The time between save and restore uses up an entry's life. With 1800 s left at the save and 600
// s of downtime the result is now + 1200 s; after 2000 s of downtime it is now, never earlier. If
// the wall clock stands before the save time, downtime counts as zero and the full offset applies.
MonoTime offset_to_instant(seconds offset, SysTime saved_at, MonoTime now, SysTime wall_now) {
  const auto downtime = wall_now > saved_at ? std::chrono::duration_cast<std::chrono::nanoseconds>(wall_now - saved_at)
                                            : std::chrono::nanoseconds::zero();
  // Clamping has to come before the conversion: 100 years are about 3.15e18 ns, which fits a
  // signed 64-bit count, while a larger offset from the file might not.
  const auto off = std::chrono::nanoseconds(std::min(offset, kMaxSpan));
  if (off <= downtime) return now;
  return now + (off - downtime);
}

MonoTime offset_to_instant(seconds offset, SysTime saved_at, MonoTime now) {
  return offset_to_instant(offset, saved_at, now, std::chrono::system_clock::now());
}

}  // namespace persistence

namespace snapshot {

// Both clock readings come from the caller, so the offsets and the save time refer to one moment.
// Events are moved out of the loop variables, which relies on snapshot() handing out copies rather
// than the live entries.
Document capture(const Purgatory& purgatory, SysTime wall_now, MonoTime mono_now) {
  Document doc;
  doc.saved_at = wall_now;
  for (auto& [key, e] : purgatory.announcements().snapshot()) {
    // The record has no field for this stage and apply() sets the flag to false, so a saved entry
    // would return as a live announcement although its view was deleted.
    if (e.soft_expired) continue;
    doc.announcement_purgatory.insert_or_assign(
        key.owner.hex() + ":" + key.identifier,
        AnnouncementRecord{std::move(e.event), std::move(e.identifier), e.owner, e.repo_path.native(),
                           std::move(e.relays), offset_of(e.created_at, mono_now),
                           offset_of(e.expires_at, mono_now)});
  }
  for (auto& [identifier, list] : purgatory.states().snapshot()) {
    auto& out = doc.state_events[identifier];
    for (auto& e : list)
      out.push_back(StateRecord{std::move(e.event), std::move(e.identifier), e.author, offset_of(e.created_at, mono_now),
                                offset_of(e.expires_at, mono_now), e.source});
  }
  for (auto& [key, e] : purgatory.prs().snapshot()) {
    doc.pr_events.insert_or_assign(
        key, PrRecord{std::move(e.event), std::move(e.commit), offset_of(e.created_at, mono_now),
                      offset_of(e.expires_at, mono_now), e.source, std::move(e.prs_scope), std::move(e.standard_refs)});
  }
  for (const auto& [id, t] : purgatory.expired_events().snapshot()) {
    // These times lie in the past, where offset_of() would give 0, so they are stored as
    // wall-clock times instead: an id that expired 30 s ago gets wall_now - 30 s. A time after the
    // capture is stored as wall_now.
    const SysTime at =
        t > mono_now ? wall_now : wall_now - std::chrono::duration_cast<SysTime::duration>(mono_now - t);
    doc.expired_events.insert_or_assign(id.hex(), at);
  }
  return doc;
}

namespace {

// Soft expiry removes an announcement's view recursively, so a path read
// from the file is used only when it lies inside the git data directory,
// both as written (normalised, no "..") and with symbolic links resolved.
bool view_inside_root(const fs::path& view, const fs::path& root) {
  if (!git::migration::strictly_inside(view, root)) return false;
  std::error_code ec;
  const auto real_view = fs::weakly_canonical(view, ec);
  if (ec) return false;
  // The root is resolved too, since it may itself be reached through a symbolic link; a resolved
  // view compared with an unresolved root would then be refused. A path that cannot be resolved
  // counts as outside.
  const auto real_root = fs::weakly_canonical(root, ec);
  if (ec) return false;
  return git::migration::strictly_inside(real_view, real_root);
}

}  // namespace

// Merges by key: an entry already held under the same key is replaced, and other held entries
// stay. The fetch queue is not filled here. Only skipped announcements are counted.
RestoreCounts apply(Purgatory& purgatory, const Document& doc, MonoTime mono_now,
                    const std::function<SysTime()>& wall_clock) {
  RestoreCounts counts;
  auto instant = [&](std::uint64_t offset) {
    // The comparison is done unsigned, before the cast, because a value above the signed range
    // would turn negative and slip under the clamp.
    const auto off = offset > static_cast<std::uint64_t>(kMaxSpan.count()) ? kMaxSpan
                                                                           : seconds(static_cast<std::int64_t>(offset));
    return persistence::offset_to_instant(off, doc.saved_at, mono_now, wall_clock());
  };

  for (const auto& [key, r] : doc.announcement_purgatory) {
    std::error_code ec;
    const auto st = fs::status(r.repo_path, ec);
    // A missing path, a failed lookup and a path outside the root are handled alike: this
    // announcement is skipped and counted, and the rest of the document is still restored.
    if (ec || !fs::exists(st) || !view_inside_root(r.repo_path, purgatory.git_data_path())) {
      ++counts.skipped_announcements;
      VESK_LOG_WARN(kLogTarget, "Skipping announcement restore: bare repo no longer exists",
                    field("owner", r.owner.hex()), field("identifier", r.identifier), field("repo_path", r.repo_path));
      continue;
    }
    // The entry's own owner and identifier make the key; the document's key
    // is not trusted.
    purgatory.announcements().insert_or_assign(
        AnnouncementKey{r.owner, r.identifier},
        AnnouncementPurgatoryEntry{r.event, r.identifier, r.owner, fs::path(r.repo_path), r.relays,
                                   instant(r.created_at_offset_secs), instant(r.expires_at_offset_secs), false});
  }
  for (const auto& [identifier, records] : doc.state_events) {
    // An identifier without entries gets no key: lists are never empty.
    if (records.empty()) continue;
    std::vector<StatePurgatoryEntry> list;
    for (const auto& r : records)
      list.push_back(StatePurgatoryEntry{r.event, r.identifier, r.author, instant(r.created_at_offset_secs),
                                         instant(r.expires_at_offset_secs), r.source});
    // The restored list takes the place of the one held for the identifier; the two are not
    // joined.
    purgatory.states().insert_or_assign(identifier, std::move(list));
  }
  for (const auto& [key, r] : doc.pr_events) {
    PrPurgatoryEntry e;
    // An empty event marks a placeholder, which is restored like any other entry together with its
    // scope and standard refs.
    e.event = r.event;
    e.commit = r.commit;
    e.created_at = instant(r.created_at_offset_secs);
    e.expires_at = instant(r.expires_at_offset_secs);
    e.source = r.source;
    e.prs_scope = r.prs_scope;
    e.standard_refs = r.standard_refs;
    purgatory.prs().insert_or_assign(key, std::move(e));
  }
  for (const auto& [key, at] : doc.expired_events) {
    auto id = pn::EventId::from_hex(key);
    // A key that is not exactly 64 lower-case hex digits is passed over without a log line or a
    // count.
    if (!id || !platform::is_lower_hex(key, 64)) continue;
    const SysTime wall = wall_clock();
    MonoTime t = mono_now;
    if (at < wall) {
      // The age carries over, downtime included: an id that expired an hour before this moment
      // gets mono_now - 1 h, so cleanup by age goes on as if the process had kept running. A time
      // in the future becomes mono_now. The result may lie before the steady clock's zero, which
      // its signed count can express.
      const auto ago = std::min<std::chrono::nanoseconds>(std::chrono::duration_cast<std::chrono::nanoseconds>(wall - at),
                                                          std::chrono::nanoseconds(kMaxSpan));
      t = mono_now - ago;
    }
    purgatory.expired_events().insert_or_assign(*id, t);
  }
  return counts;
}

platform::Result<Document> read_document(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is read before any other call can overwrite it. The separate NotFound kind lets a
    // caller tell an absent file from one that cannot be opened.
    std::error_code ec(errno, std::generic_category());
    const auto kind =
        ec == std::errc::no_such_file_or_directory ? platform::ErrorKind::NotFound : platform::ErrorKind::Io;
    return platform::fail(fmt::format("{} (os error {})", ec.message(), ec.value()), kind);
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return platform::fail("failed to read " + path.string());
  VESK_TRY(auto doc, parse_document(text));
  // Only the exact version is accepted, without conversion. The maps have not been touched at this
  // point, so a refused file changes nothing.
  if (doc.version != kVersion) return platform::fail(fmt::format("Unsupported state version: {}", doc.version));
  return doc;
}

namespace {

// The entries merged, and the line that says what the maps now hold.
void restore_document(Purgatory& purgatory, const Document& doc, const fs::path& path) {
  apply(purgatory, doc, std::chrono::steady_clock::now(), [] { return std::chrono::system_clock::now(); });
  // The figures are the sizes of the maps after the merge, including entries held before it, and
  // state_events counts identifiers, not single events.
  VESK_LOG_INFO(kLogTarget, "Restored purgatory state from disk", field("path", path.string()),
                field("announcements", purgatory.announcements().size()),
                field("state_events", purgatory.states().size()), field("pr_events", purgatory.prs().size()),
                field("expired_events", purgatory.expired_events().size()),
                field("saved_at", debug_time(doc.saved_at)));
}

}  // namespace

// Filters the document in place before it is merged, so a refused event never enters the maps. The
// events are asked about one at a time, and both references must stay valid until the coroutine
// ends. Remembered expired ids are left alone.
boost::asio::awaitable<std::size_t> leave_out_refused(Document& doc, nostr::lifecycle::DeletionGate& gate) {
  std::size_t refused = 0;
  auto admitted = [&](const pn::Event& event) -> boost::asio::awaitable<bool> {
    auto passes = co_await gate.admits(event);
    // Only a clear yes keeps the event. A failing gate drops it just as a refusal does, and the
    // two differ only in the log line.
    if (passes && *passes) co_return true;
    ++refused;
    if (passes)
      VESK_LOG_INFO(kLogTarget, "Held event left out of the restored purgatory: the deletion gate refuses it",
                    field("event_id", event.id.hex()), field("kind", event.kind));
    else
      VESK_LOG_WARN(kLogTarget, "Held event left out of the restored purgatory: the deletion gate failed",
                    field("event_id", event.id.hex()), field("kind", event.kind),
                    field("error", passes.error().display()));
    co_return false;
  };
  // Plain statements around each co_await: g++ 12 mishandles one inside a
  // conditional expression.
  for (auto it = doc.announcement_purgatory.begin(); it != doc.announcement_purgatory.end();) {
    const bool keep = co_await admitted(it->second.event);
    // erase() invalidates the iterator but returns the next one, so the loop advances in exactly
    // one of the two ways.
    it = keep ? std::next(it) : doc.announcement_purgatory.erase(it);
  }
  for (auto it = doc.state_events.begin(); it != doc.state_events.end();) {
    auto& records = it->second;
    for (auto r = records.begin(); r != records.end();) {
      const bool keep = co_await admitted(r->event);
      r = keep ? std::next(r) : records.erase(r);
    }
    // With two records of which both are refused, the identifier goes as well; with one refused,
    // the other stays under its key.
    it = records.empty() ? doc.state_events.erase(it) : std::next(it);
  }
  for (auto it = doc.pr_events.begin(); it != doc.pr_events.end();) {
    // A placeholder carries no event to ask the gate about, so it stays.
    bool keep = true;
    if (it->second.event) keep = co_await admitted(*it->second.event);
    it = keep ? std::next(it) : doc.pr_events.erase(it);
  }
  co_return refused;
}

// File reading and merging run as blocking work, because both touch the disk, while the gate is
// awaited in between. The path is taken by value so that the coroutine owns it across suspensions;
// the purgatory and the gate must outlive the call.
boost::asio::awaitable<platform::Result<void>> restore_admitted(Purgatory& purgatory, fs::path path,
                                                                nostr::lifecycle::DeletionGate* gate) {
  auto read = [path] { return read_document(path); };
  auto doc = co_await platform::async::run_blocking(std::move(read));
  if (!doc) co_return platform::fail(std::move(doc).error());
  // Without a gate every event is merged. The count is dropped because each refusal has been
  // logged already.
  if (gate) (void)co_await leave_out_refused(*doc, *gate);
  // Capturing by reference works because doc and path live in this coroutine's frame, which stays
  // suspended until the merge has finished.
  auto merge = [&purgatory, &doc, &path] { restore_document(purgatory, *doc, path); };
  co_await platform::async::run_blocking(std::move(merge));
  co_return platform::Result<void>{};
}

}  // namespace snapshot

platform::Result<void> Purgatory::save_to_disk(const fs::path& path) const {
  // The two clocks are read back to back, since restoring combines the saved wall time with
  // offsets taken from the steady one.
  const SysTime wall = std::chrono::system_clock::now();
  const MonoTime mono = std::chrono::steady_clock::now();
  const snapshot::Document doc = snapshot::capture(*this, wall, mono);
  // The whole text is produced before the file is touched, so a failure here leaves an earlier
  // snapshot as it was.
  VESK_TRY(auto text, snapshot::write_document(doc));
  VESK_TRY_VOID(atomic_file::write(path, std::string_view(text)));
  VESK_LOG_DEBUG(kLogTarget, "Saved purgatory state to disk", field("path", path.string()),
                 field("announcements", doc.announcement_purgatory.size()),
                 field("state_events", doc.state_events.size()), field("pr_events", doc.pr_events.size()),
                 field("expired_events", doc.expired_events.size()));
  return {};
}

// Does the same merge on the calling thread and without a deletion gate, so held events come back
// unasked. Reading, parsing and the version check are complete before the first entry goes in.
platform::Result<void> Purgatory::restore_from_disk(const fs::path& path) {
  VESK_TRY(auto doc, snapshot::read_document(path));
  snapshot::restore_document(*this, doc, path);
  return {};
}

}  // namespace vesk::purgatory
