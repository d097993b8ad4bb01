/*
 * Keeps events on their way out of the main database recoverable by pairing a saved copy with a
 * signed record whose tags say why, when and for which repository it was held. Writing goes
 * through archive_event, which turns the metadata into tags; reading starts at records(), and the
 * static parsers turn those tags back into values. Recovery first lists scopes, then the records
 * of one scope, and ends with delete_recovery_record for each finished record. All of this hangs
 * on one signing key, because a record counts only when its author is that key.
 */
#include "src/nostr/lifecycle/holding.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/config/text.hpp"
#include "src/nostr/lifecycle/lifecycle_database.hpp"
#include "src/nostr/lifecycle/lifecycle_tags.hpp"
#include "src/util/secret_file.hpp"

namespace vesk::nostr::lifecycle {

namespace asio = boost::asio;
namespace pn = platform::nostr;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::nostr::lifecycle::holding";
// These names are stored inside signed records and looked up again by the parsers below. Changing
// one leaves the records already on disk without a readable value for it.
constexpr std::string_view kSourceTag = "holding-source";
constexpr std::string_view kDeletedAtTag = "holding-deleted-at";
constexpr std::string_view kOwnerTag = "holding-owner-pubkey";
constexpr std::string_view kArchivePathTag = "holding-archive-path";
constexpr std::string_view kArchiveCreatedAtTag = "holding-archive-created-at";

// The newest deletion time that counts as too old. Retention 300 at now 1000 gives 700. A negative
// retention is clamped to 0 before the unsigned cast, where it would otherwise become a huge
// number, and a retention longer than `now` gives 0 instead of wrapping round.
std::uint64_t cutoff_of(std::chrono::seconds retention, std::uint64_t now) {
  const auto secs = static_cast<std::uint64_t>(std::max<std::chrono::seconds::rep>(retention.count(), 0));
  return now > secs ? now - secs : 0;
}

// The first tag named `name` (two or more elements) whose value `parse` accepts.
template <class Parse>
auto first_parsed(const pn::Event& event, std::string_view name, Parse parse) -> decltype(parse(std::string_view())) {
  // A tag with the right name but an unreadable value does not end the search, so a later tag of
  // the same name can still supply the value.
  for (const auto& tag : event.tags)
    if (tag.size() >= 2 && tag[0] == name)
      if (auto value = parse(std::string_view(tag[1]))) return value;
  return std::nullopt;
}

platform::Result<pn::Keys> read_key_file(const std::filesystem::path& path) {
  // The file is opened first and read through that descriptor, so the content comes from the very
  // file the open accepted, even if the path is replaced in between.
  auto fd = secret_file::open_owner_only(path.string());
  if (!fd) return platform::fail(std::move(fd).error());
  auto content = secret_file::read_all(fd->fd);
  if (!content) return platform::fail(std::move(content).error().context("Failed to read holding key file " + path.string()));
  // Trimming lets a key file that ends in a newline still parse.
  auto keys = pn::Keys::parse(config::text::trim(*content));
  if (!keys) return platform::fail(std::move(keys).error().context("Invalid holding key in " + path.string()));
  return keys;
}

}  // namespace

// These words are written into the records and read back by parse_holding_source_text, so an
// existing word has to stay as it is for older records to keep their source.
std::string_view to_string(HoldingSource source) {
  switch (source) {
    case HoldingSource::Nip09: return "nip09";
    case HoldingSource::Nip62: return "nip62";
    case HoldingSource::Blacklist: return "blacklist";
    case HoldingSource::Whitelist: return "whitelist";
    case HoldingSource::Delist: return "delist";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "nip09";
}

std::optional<HoldingSource> parse_holding_source_text(std::string_view text) {
  // Compares against to_string, so the two directions cannot drift apart in spelling. A new
  // enumerator has to be added to this list as well, or its records are written but read back
  // without a source.
  for (auto s : {HoldingSource::Nip09, HoldingSource::Nip62, HoldingSource::Blacklist, HoldingSource::Whitelist,
                 HoldingSource::Delist})
    if (text == to_string(s)) return s;
  return std::nullopt;
}

// Generates a key only when the path is known to be absent. With a different key, is_own_record
// would reject every earlier record, so a file that exists but cannot be read or parsed is an
// error and is never replaced.
platform::Result<pn::Keys> load_or_create_holding_key(const std::filesystem::path& dir) {
  const auto path = dir / kHoldingKeyFile;
  auto load = [&]() -> platform::Result<pn::Keys> {
    auto keys = read_key_file(path);
    if (!keys) return platform::fail(std::move(keys).error().context("Failed to load holding key " + path.string()));
    return keys;
  };
  struct stat st {};
  // lstat does not follow links, so a dangling symlink counts as present and goes to load(), which
  // reports the failure, instead of passing for a missing file.
  if (::lstat(path.c_str(), &st) == 0) return load();
  // Errors such as a denied permission say nothing about whether a key exists, so they stop here
  // before a new one is made.
  if (errno != ENOENT)
    return platform::fail(secret_file::sys_error(errno).context("Failed to load holding key " + path.string()));
  auto keys = pn::Keys::generate();
  // The result is checked for AlreadyExists before any other error: the loser of a race drops its
  // own fresh key and loads the winner's, so both processes sign with the same one.
  auto published = secret_file::publish(path, pn::encode_nsec(keys.secret_key()));
  // Another process on the same directory may have written it first.
  if (!published && published.error().kind() == platform::ErrorKind::AlreadyExists) return load();
  if (!published)
    return platform::fail(std::move(published).error().context("Failed to write holding key " + path.string()));
  VESK_LOG_INFO(kTarget, "Generated new holding store key", platform::log::field("path", path.string()));
  return keys;
}

HoldingStore::HoldingStore(corvex::SharedCorvex db, pn::Keys keys, std::optional<std::filesystem::path> archive_root)
    : db_(std::move(db)), keys_(std::make_shared<const pn::Keys>(std::move(keys))), archive_root_(std::move(archive_root)) {}

asio::awaitable<platform::Result<HoldingStore>> HoldingStore::open_lmdb(std::filesystem::path relay_data_path,
                                                                        std::filesystem::path git_data_path) {
  const auto dir = relay_data_path / "holding";
  // The database comes before the key because the key file lives in the same directory, which has
  // to exist by then.
  VESK_CO_TRY(auto db, co_await open_lmdb_database_in(dir, "Failed to create holding directory",
                                                      "Failed to open holding LMDB at"));
  // Loading the key makes blocking file calls, so it runs through run_blocking and not on the
  // coroutine's own thread. The lambda holds its own copy of `dir`.
  auto load_key = [dir] { return load_or_create_holding_key(dir); };
  VESK_CO_TRY(auto keys, co_await platform::async::run_blocking(std::move(load_key)));
  co_return HoldingStore(std::move(db), std::move(keys), git_data_path / ".archive");
}

HoldingStore HoldingStore::in_memory() { return HoldingStore(in_memory_database(), pn::Keys::generate(), std::nullopt); }

pn::Tags HoldingStore::metadata_tags(const pn::EventId& held, const HoldingMetadata& metadata) {
  // These three tags are present on every record; the ones below appear only when the metadata has
  // the value. The "e" tag is what parse_archived_event_id reads to find the held copy.
  pn::Tags tags{{"e", held.hex()},
                {std::string(kSourceTag), std::string(to_string(metadata.source))},
                {std::string(kDeletedAtTag), std::to_string(metadata.deleted_at)}};
  if (metadata.coordinate) tags.push_back({"a", *metadata.coordinate});
  if (metadata.identifier) tags.push_back({"d", *metadata.identifier});
  if (metadata.owner_pubkey) tags.push_back({std::string(kOwnerTag), *metadata.owner_pubkey});
  // Path and creation time come as a pair, so a record has both archive tags or neither.
  if (metadata.archive) {
    tags.push_back({std::string(kArchivePathTag), metadata.archive->first});
    tags.push_back({std::string(kArchiveCreatedAtTag), std::to_string(metadata.archive->second)});
  }
  return tags;
}

// Saves the copy first and the record second, so a record is written only once saving its copy has
// returned without error. The parameters are taken by value because the coroutine still uses them
// after it has been suspended.
asio::awaitable<platform::Result<void>> HoldingStore::archive_event(pn::Event event, HoldingMetadata metadata) {
  const std::string id_hex = event.id.hex();
  // Any save status will do: a copy held before is still held.
  auto saved = co_await db_->save_event(event);
  if (!saved)
    co_return platform::fail("Failed to store event " + id_hex + " in holding DB: " + saved.error().display(),
                             platform::ErrorKind::Database);
  // The content stays empty: everything a record says is in its tags.
  auto record = pn::EventBuilder(kHoldingMetadataKind, "").tags(metadata_tags(event.id, metadata)).sign(*keys_);
  if (!record) co_return platform::fail("Failed to build holding metadata event: " + record.error().display());
  auto saved_record = co_await db_->save_event(*record);
  if (!saved_record)
    co_return platform::fail("Failed to store holding metadata for " + id_hex + ": " + saved_record.error().display(),
                             platform::ErrorKind::Database);
  co_return platform::Result<void>{};
}

// Failure and absence are separate: a failed lookup is an error, while an id that is not stored
// gives a successful result holding an empty optional.
asio::awaitable<platform::Result<std::optional<pn::Event>>> HoldingStore::archived_event(pn::EventId id) const {
  auto found = co_await db_->event_by_id(id);
  if (!found)
    co_return platform::fail("Failed to load archived holding event " + id.hex() + ": " + found.error().display(),
                             platform::ErrorKind::Database);
  co_return std::move(*found);
}

bool HoldingStore::is_own_record(const pn::Event& event) const {
  // Everything in this database came either from the main database, whose
  // events passed signature checks on admission, or from this store; so a
  // kind-9905 event by this key is one the store signed.
  return event.kind == kHoldingMetadataKind && event.pubkey == keys_->public_key();
}

asio::awaitable<platform::Result<std::vector<pn::Event>>> HoldingStore::records() const {
  pn::Filter filter;
  filter.add_kind(kHoldingMetadataKind).add_author(keys_->public_key());
  auto found = co_await db_->query(std::move(filter));
  if (!found)
    co_return platform::fail("Failed to query holding records: " + found.error().display(), platform::ErrorKind::Database);
  // Applies the same test that delete_recovery_record uses before it removes a record, so listing
  // and deleting agree on what a record is.
  std::erase_if(*found, [this](const pn::Event& e) { return !is_own_record(e); });
  co_return std::move(*found);
}

asio::awaitable<std::vector<pn::Event>> HoldingStore::records_deleted_after_retention_cutoff(
    std::chrono::seconds retention, std::uint64_t now, std::string_view failure) const {
  // `failure` is a view that is still read after a suspension, so its text must outlive the call;
  // both callers pass string literals.
  const std::uint64_t cutoff = cutoff_of(retention, now);
  auto found = co_await records();
  if (!found) {
    VESK_LOG_ERROR(kTarget, failure, platform::log::field("error", found.error().display()));
    // Callers get the same empty list for a failed query as for no recent records; only the log
    // tells the two apart.
    co_return std::vector<pn::Event>{};
  }
  // Deleted at the cutoff itself is already too old.
  std::erase_if(*found, [cutoff](const pn::Event& e) {
    // With a cutoff of 700, a record deleted at 701 stays and one deleted at 700 goes. A record
    // without a readable time goes too, so it is not offered for recovery.
    auto deleted_at = parse_holding_deleted_at(e);
    return !deleted_at || *deleted_at <= cutoff;
  });
  co_return std::move(*found);
}

asio::awaitable<std::vector<RecoveryScope>> HoldingStore::eligible_recovery_scopes_by_source(
    HoldingSource source, std::chrono::seconds retention, std::uint64_t now) const {
  auto recent =
      co_await records_deleted_after_retention_cutoff(retention, now, "Holding recovery failed to query metadata scopes");
  // One repository usually has many records, one for each held event; the set reduces them to a
  // single scope and gives the sorted order.
  std::set<std::pair<std::string, std::string>> scopes;
  for (const auto& event : recent) {
    // A record whose source is missing or unknown parses to an empty optional, which differs from
    // every source and is therefore skipped.
    if (parse_holding_source(event) != source) continue;
    // Records that name no complete owner and identifier cannot be assigned to a repository and
    // are left out.
    if (auto scope = parse_recovery_scope(event)) scopes.emplace(scope->owner_hex, scope->identifier);
  }
  std::vector<RecoveryScope> out;
  for (auto& [owner, identifier] : scopes) out.push_back(RecoveryScope{owner, identifier});
  co_return out;
}

asio::awaitable<std::vector<RecoveryMetadataRecord>> HoldingStore::eligible_recovery_records(
    RecoveryScope scope, std::chrono::seconds retention, std::uint64_t now) const {
  auto recent =
      co_await records_deleted_after_retention_cutoff(retention, now, "Holding recovery failed to query metadata events");
  std::vector<RecoveryMetadataRecord> out;
  for (const auto& event : recent)
    if (metadata_matches_recovery_scope(event, scope.owner_hex, scope.identifier))
      out.push_back(RecoveryMetadataRecord{parse_archive_relative_path(event), event.id, parse_archived_event_id(event)});
  co_return out;
}

// Deletes the copy before the record, so a failure in the first half leaves the record in place to
// try again with. A copy that is already gone is not an error, which lets the retry go on to the
// record. The two flags report what this call really removed.
asio::awaitable<platform::Result<RecordDeletion>> HoldingStore::delete_recovery_record(
    RecoveryMetadataRecord record) const {
  RecordDeletion done;
  if (record.archived_event_id) {
    const auto id = *record.archived_event_id;
    auto found = co_await db_->event_by_id(id);
    if (!found)
      co_return platform::fail("Failed to look up archived holding event " + id.hex() + ": " + found.error().display(),
                               platform::ErrorKind::Database);
    if (found->has_value()) {
      pn::Filter by_id;
      by_id.add_id(id);
      auto removed = co_await db_->delete_events(std::move(by_id));
      if (!removed)
        co_return platform::fail(
            "Failed to delete recovered holding payload event " + id.hex() + ": " + removed.error().display(),
            platform::ErrorKind::Database);
      done.payload_deleted = true;
    }
  }
  // The record is looked up first, since is_own_record needs the whole event and not only its id.
  // If it is absent or not the store's own, the call still succeeds with metadata_deleted false.
  const auto id = record.metadata_event_id;
  auto found = co_await db_->event_by_id(id);
  if (!found)
    co_return platform::fail("Failed to look up holding recovery metadata event " + id.hex() + ": " +
                                 found.error().display(),
                             platform::ErrorKind::Database);
  // A held copy is never taken for a record, even when named as one.
  if (!found->has_value() || !is_own_record(**found)) co_return done;
  pn::Filter by_id;
  by_id.add_id(id);
  auto removed = co_await db_->delete_events(std::move(by_id));
  if (!removed)
    co_return platform::fail("Failed to delete holding recovery metadata event " + id.hex() + ": " +
                                 removed.error().display(),
                             platform::ErrorKind::Database);
  done.metadata_deleted = true;
  co_return done;
}

std::optional<std::filesystem::path> HoldingStore::resolve_archive_path(std::string_view relative) const {
  if (!archive_root_) return std::nullopt;
  const std::filesystem::path path(relative);
  // Must come before the join at the end: appending an absolute path with operator/ discards the
  // root and yields the absolute path alone.
  if (path.is_absolute()) {
    VESK_LOG_WARN(kTarget, "Ignoring absolute holding archive path", platform::log::field("path", relative));
    return std::nullopt;
  }
  // Only plain names and "." below the root. A path that names the root
  // itself (empty, or only ".") names no archive file: deleting it would
  // take every archive with it.
  bool names_file = false;
  // An embedded NUL would end the name early at the system call, so the file touched would differ
  // from the path checked here.
  bool safe = !path.has_root_name() && !path.has_root_directory() && relative.find('\0') == std::string_view::npos;
  for (const auto& part : path) {
    // Any ".." is refused, even one that would stay below the root: "a/../b" is rejected, while
    // "a/b" and "./a" pass. A trailing slash shows up as an empty part and does not count as a
    // name.
    if (part == "..") safe = false;
    else if (!part.empty() && part != ".") names_file = true;
  }
  if (!safe || !names_file) {
    VESK_LOG_WARN(kTarget, "Ignoring unsafe holding archive path", platform::log::field("path", relative));
    return std::nullopt;
  }
  return *archive_root_ / path;
}

bool HoldingStore::metadata_matches_recovery_scope(const pn::Event& metadata, std::string_view owner,
                                                   std::string_view identifier) {
  auto coordinate = tag_value(metadata, "a");
  // A full coordinate match settles it. Otherwise the "d" tag has to equal the identifier, and a
  // recorded owner has to agree.
  if (coordinate && *coordinate == "30617:" + std::string(owner) + ":" + std::string(identifier)) return true;
  auto d = tag_value(metadata, "d");
  if (!d || *d != identifier) return false;
  auto recorded_owner = tag_value(metadata, kOwnerTag);
  // Without an owner tag the identifier decides alone; with one, a different owner is no match.
  return !recorded_owner || *recorded_owner == owner;
}

std::optional<HoldingSource> HoldingStore::parse_holding_source(const pn::Event& metadata) {
  return first_parsed(metadata, kSourceTag, parse_holding_source_text);
}

std::optional<std::uint64_t> HoldingStore::parse_holding_deleted_at(const pn::Event& metadata) {
  return first_parsed(metadata, kDeletedAtTag, parse_unsigned_decimal);
}

std::optional<pn::EventId> HoldingStore::parse_archived_event_id(const pn::Event& metadata) {
  // first_parsed ends with std::nullopt, so the parser it is given has to return an optional; the
  // lambda turns the result of from_hex into one and drops the error.
  return first_parsed(metadata, "e", [](std::string_view value) -> std::optional<pn::EventId> {
    auto id = pn::EventId::from_hex(value);
    if (!id) return std::nullopt;
    return *id;
  });
}

// Returns the text exactly as stored, without checks. It has to pass through resolve_archive_path
// before it is used to reach a file.
std::optional<std::string> HoldingStore::parse_archive_relative_path(const pn::Event& metadata) {
  auto value = tag_value(metadata, kArchivePathTag);
  if (!value) return std::nullopt;
  return std::string(*value);
}

// Prefers the coordinate and falls back to the owner and "d" tags when the coordinate is absent,
// malformed, of another kind or has an empty part. A scope is returned only with both parts
// non-empty.
std::optional<RecoveryScope> HoldingStore::parse_recovery_scope(const pn::Event& metadata) {
  if (auto coordinate = tag_value(metadata, "a")) {
    auto first = coordinate->find(':');
    if (first != std::string_view::npos) {
      // For "30617:ab:my:repo" the first colon is at 5, leaving "ab:my:repo"; the next is at 2, so
      // the owner is "ab" and the identifier "my:repo".
      auto rest = coordinate->substr(first + 1);
      auto second = rest.find(':');
      if (coordinate->substr(0, first) == "30617" && second != std::string_view::npos) {
        auto owner = rest.substr(0, second);
        auto identifier = rest.substr(second + 1);  // keeps any further colons
        if (!owner.empty() && !identifier.empty()) return RecoveryScope{std::string(owner), std::string(identifier)};
      }
    }
  }
  auto owner = tag_value(metadata, kOwnerTag);
  auto d = tag_value(metadata, "d");
  if (owner && d && !owner->empty() && !d->empty()) return RecoveryScope{std::string(*owner), std::string(*d)};
  return std::nullopt;
}

}  // namespace vesk::nostr::lifecycle
