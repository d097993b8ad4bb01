#include "src/nostr/lifecycle/tombstones.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include "platform/async/notify.hpp"
#include "platform/base/log.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/pool/detail/join.hpp"
#include "src/nostr/lifecycle/lifecycle_database.hpp"
#include "src/nostr/lifecycle/lifecycle_tags.hpp"
#include "src/nostr/lifecycle/tombstones_internal.hpp"

namespace vesk::nostr::lifecycle {

namespace asio = boost::asio;
namespace pn = platform::nostr;

namespace {

constexpr std::size_t kMigrationChunk = 512;
constexpr std::string_view kWrongKind = "Tombstone lifecycle accepts only kind-5 or kind-62 requests";
constexpr std::string_view kFirstSeenTag = "tombstone-first-seen-at";
constexpr std::string_view kClassificationTag = "tombstone-request-classification";
constexpr std::string_view kLastUsedTag = "tombstone-last-used-at";

// One valid metadata event, read against its payload.
struct Entry {
  std::optional<std::uint64_t> last_used_at;
  pn::EventId id;
  pn::Timestamp created_at = 0;
  std::uint64_t first_seen_at = 0;
  RequestClassification classification = RequestClassification::LocallyActionable;
};

// The winner comes first: the latest use (a use before none), then the
// earliest first sight, then the newest event, then the smallest id.
bool wins_over(const Entry& a, const Entry& b) {
  if (a.last_used_at != b.last_used_at) {
    if (!b.last_used_at) return true;
    if (!a.last_used_at) return false;
    return *a.last_used_at > *b.last_used_at;
  }
  if (a.first_seen_at != b.first_seen_at) return a.first_seen_at < b.first_seen_at;
  if (a.created_at != b.created_at) return a.created_at > b.created_at;
  return a.id < b.id;  // byte order is the order of the lowercase hex text
}

std::optional<Entry> parse_metadata(const pn::Event& event, const pn::EventId& payload_id) {
  auto valid = [&]() -> std::optional<Entry> {
    if (event.kind != kTombstoneMetadataKind) return std::nullopt;
    auto named = tag_value(event, "e");
    if (!named) return std::nullopt;
    auto id = pn::EventId::from_hex(*named);
    if (!id || *id != payload_id) return std::nullopt;
    auto first_seen_text = tag_value(event, kFirstSeenTag);
    if (!first_seen_text) return std::nullopt;
    auto first_seen = parse_unsigned_decimal(*first_seen_text);
    if (!first_seen) return std::nullopt;
    auto classification_text = tag_value(event, kClassificationTag);
    if (!classification_text) return std::nullopt;
    auto classification = parse_request_classification(*classification_text);
    if (!classification) return std::nullopt;
    // An unreadable last-used time means "never used", not a broken event.
    std::optional<std::uint64_t> last_used;
    if (auto text = tag_value(event, kLastUsedTag)) last_used = parse_unsigned_decimal(*text);
    return Entry{last_used, event.id, event.created_at, *first_seen, *classification};
  }();
  if (!valid)
    VESK_LOG_WARN(tombstones_detail::kTarget, "Ignoring malformed tombstone lifecycle metadata",
                  platform::log::field("metadata_id", event.id.hex()),
                  platform::log::field("request_id", payload_id.hex()));
  return valid;
}

void warn_invalid_kind(const pn::Event& payload) {
  VESK_LOG_WARN(tombstones_detail::kTarget, "Tombstone lifecycle payload has invalid kind",
                platform::log::field("request_id", payload.id.hex()), platform::log::field("kind", payload.kind));
}

pn::Filter ids_filter(const std::vector<pn::EventId>& ids) {
  pn::Filter filter;
  filter.ids.emplace(ids.begin(), ids.end());
  return filter;
}

}  // namespace

namespace tombstones_detail {

std::unexpected<platform::Error> database_failure(std::string what, const corvex::Error& error) {
  return platform::fail(what + ": " + error.display(), platform::ErrorKind::Database);
}

pn::Filter metadata_filter() {
  pn::Filter filter;
  filter.add_kind(kTombstoneMetadataKind);
  return filter;
}

std::optional<pn::EventId> named_request(const pn::Event& metadata) {
  auto named = tag_value(metadata, "e");
  if (!named) return std::nullopt;
  auto id = pn::EventId::from_hex(*named);
  if (!id) return std::nullopt;
  return *id;
}

void sort_records(Tombstones::Records& records) {
  std::sort(records.begin(), records.end(),
            [](const RequestLifecycleRecord& a, const RequestLifecycleRecord& b) { return a.request.id < b.request.id; });
}

}  // namespace tombstones_detail

using tombstones_detail::database_failure;

std::string_view to_string(RequestClassification classification) {
  switch (classification) {
    case RequestClassification::LocallyActionable: return "locally-actionable";
    case RequestClassification::NonTargetingNip62: return "non-targeting-nip62";
    case RequestClassification::Disrespector: return "disrespector";
  }
  return "locally-actionable";
}

std::optional<RequestClassification> parse_request_classification(std::string_view text) {
  for (auto c : {RequestClassification::LocallyActionable, RequestClassification::NonTargetingNip62,
                 RequestClassification::Disrespector})
    if (text == to_string(c)) return c;
  return std::nullopt;
}

// The authors of the stored payloads; a superset once a payload is removed.
// Asked for every incoming event, so the set is split by key: a look-up
// takes the lock of one shard only.
struct Tombstones::RequestAuthors {
  static constexpr std::size_t kShards = 32;
  struct alignas(64) Shard {
    std::mutex mu;
    std::unordered_set<pn::PublicKey> authors;  // guarded by mu
  };
  platform::async::AsyncMutex loading;  // one first read of the database
  std::atomic<bool> loaded{false};      // set once every stored author is in
  std::array<Shard, kShards> shards;
  Shard& of(const pn::PublicKey& key) { return shards[key.bytes[0] % kShards]; }
  // Moves under `recorded_mu` once a request is recorded (payload and
  // metadata written), before whoever recorded it looks at the main store.
  std::mutex recorded_mu;
  std::atomic<std::uint64_t> recorded{0};
  // Requests between the start of their record and the end of their
  // application (see ApplyingGuard).
  std::atomic<std::uint64_t> applying{0};
  // The save sections open now and the applications entered and not left,
  // by number, and the last number given (one count for both). Guarded by
  // recorded_mu.
  std::set<std::uint64_t> open_sections;
  std::set<std::uint64_t> applications;
  std::uint64_t last_number = 0;
  platform::async::Notify section_ended;
  platform::async::Notify application_left;
};

namespace {

// One open save section, closed when it goes.
struct SectionHeld final : SaveSection::Held {
  SectionHeld(std::shared_ptr<Tombstones::RequestAuthors> a, std::uint64_t n) : authors(std::move(a)), number(n) {}
  ~SectionHeld() override {
    {
      std::lock_guard lock(authors->recorded_mu);
      authors->open_sections.erase(number);
    }
    authors->section_ended.notify_all();
  }
  std::shared_ptr<Tombstones::RequestAuthors> authors;
  std::uint64_t number;
};

}  // namespace

Tombstones::Tombstones(corvex::SharedCorvex db)
    : db_(std::move(db)),
      authors_(std::make_shared<RequestAuthors>()),
      lock_(std::make_shared<platform::async::AsyncMutex>()),
      keys_(std::make_shared<const pn::Keys>(pn::Keys::generate())) {}

asio::awaitable<platform::Result<Tombstones>> Tombstones::open_lmdb(std::filesystem::path relay_data_path) {
  VESK_CO_TRY(auto db, co_await open_lmdb_database_in(relay_data_path / "tombstones",
                                                      "Failed to create tombstone directory",
                                                      "Failed to open tombstone LMDB at"));
  co_return Tombstones(std::move(db));
}

Tombstones Tombstones::in_memory() { return Tombstones(in_memory_database()); }

platform::Result<pn::Event> Tombstones::build_metadata_at(const pn::Keys& keys, const pn::EventId& request_id,
                                                          std::uint64_t first_seen_at,
                                                          std::optional<std::uint64_t> last_used_at,
                                                          RequestClassification classification,
                                                          pn::Timestamp created_at) {
  pn::EventBuilder builder(kTombstoneMetadataKind, "");
  builder.tag({"e", request_id.hex()})
      .tag({std::string(kFirstSeenTag), std::to_string(first_seen_at)})
      .tag({std::string(kClassificationTag), std::string(to_string(classification))});
  if (last_used_at) builder.tag({std::string(kLastUsedTag), std::to_string(*last_used_at)});
  builder.created_at(created_at);
  auto signed_event = builder.sign(keys);
  if (!signed_event)
    return platform::fail("Failed to build tombstone lifecycle metadata: " + signed_event.error().display());
  return signed_event;
}

platform::Result<pn::Event> Tombstones::build_metadata(const pn::Keys& keys, const pn::EventId& request_id,
                                                       std::uint64_t first_seen_at,
                                                       std::optional<std::uint64_t> last_used_at,
                                                       RequestClassification classification) {
  return build_metadata_at(keys, request_id, first_seen_at, last_used_at, classification, pn::now());
}

std::optional<std::string_view> Tombstones::tag_value(const pn::Event& event, std::string_view name) {
  return lifecycle::tag_value(event, name);
}

std::optional<RequestLifecycleRecord> Tombstones::lifecycle_record_from_metadata(
    const pn::Event& payload, const std::vector<pn::Event>& metadata) {
  if (!is_request_kind(payload.kind)) {
    warn_invalid_kind(payload);
    return std::nullopt;
  }
  std::vector<Entry> entries;
  for (const auto& event : metadata)
    if (auto entry = parse_metadata(event, payload.id)) entries.push_back(std::move(*entry));
  if (entries.empty()) return std::nullopt;
  RequestLifecycleRecord record;
  record.first_seen_at = std::numeric_limits<std::uint64_t>::max();
  for (const auto& entry : entries) {
    record.first_seen_at = std::min(record.first_seen_at, entry.first_seen_at);
    if (entry.last_used_at && (!record.last_used_at || *entry.last_used_at > *record.last_used_at))
      record.last_used_at = entry.last_used_at;
  }
  const Entry& winner = *std::min_element(entries.begin(), entries.end(), wins_over);
  record.metadata_id = winner.id;
  record.classification = winner.classification;
  record.request = payload;
  return record;
}

asio::awaitable<platform::Result<std::optional<pn::Event>>> Tombstones::request_payload(pn::EventId request_id) const {
  auto found = co_await db_->event_by_id(request_id);
  if (!found) co_return database_failure("Failed to read tombstone request " + request_id.hex(), found.error());
  co_return std::move(*found);
}

asio::awaitable<platform::Result<std::vector<pn::Event>>> Tombstones::metadata_events_for_request_result(
    pn::EventId request_id) const {
  auto filter = tombstones_detail::metadata_filter();
  filter.add_tag('e', request_id.hex());
  auto found = co_await db_->query(std::move(filter));
  if (!found)
    co_return database_failure("Failed to query tombstone lifecycle metadata for " + request_id.hex(), found.error());
  co_return std::move(*found);
}

asio::awaitable<platform::Result<std::optional<RequestLifecycleRecord>>> Tombstones::lifecycle_for_request_result(
    pn::EventId request_id) const {
  VESK_CO_TRY(auto payload, co_await request_payload(request_id));
  if (!payload) {
    VESK_CO_TRY(auto orphans, co_await metadata_events_for_request_result(request_id));
    if (!orphans.empty())
      VESK_LOG_WARN(tombstones_detail::kTarget, "Ignoring orphan tombstone lifecycle metadata without a request payload",
                    platform::log::field("request_id", request_id.hex()),
                    platform::log::field("metadata_count", orphans.size()));
    co_return std::optional<RequestLifecycleRecord>();
  }
  if (!is_request_kind(payload->kind)) {
    warn_invalid_kind(*payload);
    co_return std::optional<RequestLifecycleRecord>();
  }
  VESK_CO_TRY(auto metadata, co_await metadata_events_for_request_result(request_id));
  co_return lifecycle_record_from_metadata(*payload, metadata);
}

void Tombstones::note_request_author(const pn::PublicKey& author) const {
  auto& shard = authors_->of(author);
  std::lock_guard lock(shard.mu);
  shard.authors.insert(author);
}

std::optional<bool> Tombstones::known_to_hold_requests_by(const pn::PublicKey& author) const {
  if (!authors_->loaded.load(std::memory_order_acquire)) return std::nullopt;
  auto& shard = authors_->of(author);
  std::lock_guard lock(shard.mu);
  return shard.authors.contains(author);
}

asio::awaitable<platform::Result<bool>> Tombstones::may_hold_requests_by(pn::PublicKey author) const {
  if (auto k = known_to_hold_requests_by(author)) co_return *k;
  auto guard = co_await authors_->loading.lock();
  if (auto k = known_to_hold_requests_by(author)) co_return *k;
  pn::Filter requests;
  requests.add_kind(5).add_kind(62);
  auto payloads = co_await db_->query(std::move(requests));
  if (!payloads) co_return database_failure("Failed to query tombstone candidates", payloads.error());
  // Joined with what writers noted meanwhile: they note before they save.
  for (const auto& payload : *payloads) note_request_author(payload.pubkey);
  authors_->loaded.store(true, std::memory_order_release);
  co_return *known_to_hold_requests_by(author);
}

std::uint64_t Tombstones::recorded_epoch() const { return authors_->recorded.load(std::memory_order_acquire); }

std::uint64_t Tombstones::recorded_epoch_after_save() const {
  std::lock_guard lock(authors_->recorded_mu);
  return authors_->recorded.load(std::memory_order_relaxed);
}

Tombstones::ApplyingGuard::ApplyingGuard(std::shared_ptr<RequestAuthors> authors) : authors_(std::move(authors)) {
  authors_->applying.fetch_add(1, std::memory_order_seq_cst);
}

Tombstones::ApplyingGuard& Tombstones::ApplyingGuard::operator=(ApplyingGuard&& other) noexcept {
  if (this != &other) {
    release();
    authors_ = std::move(other.authors_);
  }
  return *this;
}

Tombstones::ApplyingGuard::~ApplyingGuard() { release(); }

void Tombstones::ApplyingGuard::release() {
  if (authors_) authors_->applying.fetch_sub(1, std::memory_order_seq_cst);
  authors_.reset();
}

Tombstones::ApplyingGuard Tombstones::applying() const { return ApplyingGuard(authors_); }

RequestTicket Tombstones::ticket() const {
  // The count first: a request recorded before this read was counted as
  // being applied before its record, so the second read sees it unless its
  // application is over.
  RequestTicket ticket;
  ticket.recorded = authors_->recorded.load(std::memory_order_seq_cst);
  ticket.applying = authors_->applying.load(std::memory_order_seq_cst) > 0;
  return ticket;
}

bool Tombstones::moved_since(const RequestTicket& ticket) const {
  return ticket.applying || recorded_epoch_after_save() != ticket.recorded;
}

namespace {

// Returns once `any_before` (asked under the lock) is false; `changed` is
// notified whenever it may have become so.
asio::awaitable<void> wait_until_none_before(std::mutex& mu, platform::async::Notify& changed,
                                             const std::set<std::uint64_t>& numbers, std::uint64_t number) {
  for (;;) {
    // Registered before the look, so that a change in between wakes it.
    auto ticket = changed.subscribe();
    {
      std::lock_guard lock(mu);
      if (numbers.empty() || *numbers.begin() > number) co_return;
    }
    co_await ticket.wait();
  }
}

}  // namespace

Tombstones::Application& Tombstones::Application::operator=(Application&& other) noexcept {
  if (this != &other) {
    aside();
    authors_ = std::move(other.authors_);
    number_ = other.number_;
  }
  return *this;
}

void Tombstones::Application::aside() {
  if (!authors_) return;
  {
    std::lock_guard lock(authors_->recorded_mu);
    authors_->applications.erase(number_);
  }
  authors_->application_left.notify_all();
  authors_.reset();
}

asio::awaitable<Tombstones::OpenedSection> Tombstones::open_save_section(const RequestTicket& ticket) const {
  const auto authors = authors_;
  OpenedSection opened;
  std::uint64_t number = 0;
  bool applied_before = false;
  {
    std::lock_guard lock(authors_->recorded_mu);
    number = ++authors_->last_number;
    authors_->open_sections.insert(number);
    opened.moved = ticket.applying || authors_->recorded.load(std::memory_order_relaxed) != ticket.recorded;
    applied_before = !authors_->applications.empty() && *authors_->applications.begin() < number;
  }
  opened.section = SaveSection(std::make_unique<SectionHeld>(authors_, number));
  if (opened.moved && applied_before) {
    VESK_LOG_INFO(tombstones_detail::kTarget, "Save waits for the deletion requests being applied");
    co_await wait_until_none_before(authors->recorded_mu, authors->application_left, authors->applications, number);
  }
  co_return opened;
}

asio::awaitable<Tombstones::Application> Tombstones::enter_application() const {
  const auto authors = authors_;
  std::uint64_t number = 0;
  bool saves_before = false;
  {
    std::lock_guard lock(authors_->recorded_mu);
    number = ++authors_->last_number;
    authors_->applications.insert(number);
    saves_before = !authors_->open_sections.empty() && *authors_->open_sections.begin() < number;
  }
  Application application(authors_, number);
  if (saves_before)
    co_await wait_until_none_before(authors->recorded_mu, authors->section_ended, authors->open_sections, number);
  co_return application;
}

void Tombstones::note_recorded() const {
  std::lock_guard lock(authors_->recorded_mu);
  authors_->recorded.fetch_add(1, std::memory_order_release);
}

asio::awaitable<Tombstones::LifecycleGuard> Tombstones::lock_lifecycle() const {
  auto guard = co_await lock_->lock();
  co_return guard;
}

asio::awaitable<platform::Result<RequestLifecycleRecord>> Tombstones::record_request_locked(
    pn::Event request, std::uint64_t first_seen_at, RequestClassification classification) {
  if (!is_request_kind(request.kind)) co_return platform::fail(std::string(kWrongKind), platform::ErrorKind::InvalidInput);
  const std::string id_hex = request.id.hex();
  VESK_CO_TRY(auto existing, co_await lifecycle_for_request_result(request.id));
  if (existing) co_return std::move(*existing);
  VESK_CO_TRY(auto stored_before, co_await request_payload(request.id));

  note_request_author(request.pubkey);
  auto saved = co_await db_->save_event(request);
  if (!saved) co_return database_failure("Failed to record deletion-request payload " + id_hex, saved.error());

  auto metadata = build_metadata_at(*keys_, request.id, first_seen_at, std::nullopt, classification, pn::now());
  std::optional<platform::Error> failure;
  if (!metadata) {
    failure = std::move(metadata).error();
  } else {
    auto saved_metadata = co_await db_->save_event(*metadata);
    if (saved_metadata) {
      note_recorded();
      co_return RequestLifecycleRecord{std::move(request), metadata->id, first_seen_at, std::nullopt, classification};
    }
    failure = saved_metadata.error().to_platform();
  }
  // A payload without metadata would be a request without a record: take it
  // back out, unless it was stored before this call.
  if (!stored_before) {
    auto rollback = ids_filter({request.id});
    auto removed = co_await db_->delete_events(std::move(rollback));
    if (!removed)
      VESK_LOG_ERROR(tombstones_detail::kTarget, "Failed to roll back tombstone payload after metadata write failure",
                     platform::log::field("error", removed.error().display()), platform::log::field("request_id", id_hex));
  }
  co_return platform::fail("Failed to record lifecycle metadata for " + id_hex + ": " + failure->display(),
                           platform::ErrorKind::Database);
}

asio::awaitable<platform::Result<std::optional<RequestLifecycleRecord>>> Tombstones::replace_lifecycle_metadata(
    pn::EventId request_id, std::uint64_t first_seen_at, std::optional<std::uint64_t> last_used_at,
    RequestClassification classification) {
  const std::string id_hex = request_id.hex();
  VESK_CO_TRY(auto existing, co_await metadata_events_for_request_result(request_id));
  // Strictly newer than every existing metadata event, even when the clock
  // was set back.
  pn::Timestamp created_at = pn::now();
  if (!existing.empty()) {
    pn::Timestamp newest = 0;
    for (const auto& event : existing) newest = std::max(newest, event.created_at);
    if (newest >= created_at) {
      if (newest == std::numeric_limits<pn::Timestamp>::max())
        co_return platform::fail("lifecycle metadata timestamp overflow", platform::ErrorKind::InvalidInput);
      created_at = newest + 1;
    }
  }
  auto metadata = build_metadata_at(*keys_, request_id, first_seen_at, last_used_at, classification, created_at);
  if (!metadata)
    co_return platform::fail(std::move(metadata).error().context("Failed to update lifecycle metadata for " + id_hex));
  auto saved = co_await db_->save_event(*metadata);
  if (!saved) co_return database_failure("Failed to update lifecycle metadata for " + id_hex, saved.error());

  VESK_CO_TRY(auto record, co_await lifecycle_for_request_result(request_id));
  if (!record)
    co_return platform::fail("Updated lifecycle metadata for " + id_hex + " was not readable",
                             platform::ErrorKind::Database);
  VESK_CO_TRY(auto current, co_await metadata_events_for_request_result(request_id));
  std::vector<pn::EventId> superseded;
  for (const auto& event : current)
    if (event.id != record->metadata_id) superseded.push_back(event.id);
  if (!superseded.empty()) {
    auto compaction = ids_filter(superseded);
    auto removed = co_await db_->delete_events(std::move(compaction));
    if (!removed) co_return database_failure("Failed to compact lifecycle metadata for " + id_hex, removed.error());
  }
  auto compacted = co_await lifecycle_for_request_result(request_id);
  co_return compacted;
}

asio::awaitable<platform::Result<std::optional<RequestLifecycleRecord>>> Tombstones::mark_request_used_locked(
    pn::EventId request_id, std::uint64_t used_at) {
  VESK_CO_TRY(auto record, co_await lifecycle_for_request_result(request_id));
  if (!record) co_return std::optional<RequestLifecycleRecord>();
  const std::uint64_t last_used = std::max(used_at, record->last_used_at.value_or(0));
  if (record->last_used_at == last_used) co_return std::move(record);
  auto replaced = co_await replace_lifecycle_metadata(request_id, record->first_seen_at, last_used,
                                                      record->classification);
  co_return replaced;
}

asio::awaitable<platform::Result<std::optional<RequestLifecycleRecord>>> Tombstones::mark_request_used(
    pn::EventId request_id, std::uint64_t used_at) {
  auto guard = co_await lock_lifecycle();
  auto marked = co_await mark_request_used_locked(request_id, used_at);
  co_return marked;
}

asio::awaitable<platform::Result<std::optional<RequestLifecycleRecord>>> Tombstones::reclassify_request(
    pn::EventId request_id, RequestClassification classification) {
  auto guard = co_await lock_lifecycle();
  VESK_CO_TRY(auto record, co_await lifecycle_for_request_result(request_id));
  if (!record) co_return std::optional<RequestLifecycleRecord>();
  auto reclassified = co_await reclassify_request_locked(std::move(*record), classification);
  co_return reclassified;
}

asio::awaitable<platform::Result<std::optional<RequestLifecycleRecord>>> Tombstones::reclassify_request_locked(
    RequestLifecycleRecord record, RequestClassification classification) {
  if (record.classification == classification) co_return std::optional<RequestLifecycleRecord>(std::move(record));
  auto replaced = co_await replace_lifecycle_metadata(record.request.id, record.first_seen_at, record.last_used_at,
                                                      classification);
  co_return replaced;
}

asio::awaitable<platform::Result<Tombstones::Records>> Tombstones::record_requests_for_startup_migration(
    std::vector<std::pair<pn::Event, RequestClassification>> items, std::uint64_t first_seen_at) {
  auto guard = co_await lock_lifecycle();
  // Every item is checked before anything is written, so a wrong kind leaves
  // the store as it was.
  for (const auto& [payload, classification] : items)
    if (!is_request_kind(payload.kind)) co_return platform::fail(std::string(kWrongKind), platform::ErrorKind::InvalidInput);
  auto ex = co_await asio::this_coro::executor;
  using Save = corvex::Result<corvex::SaveEventStatus>;
  Records records;
  records.reserve(items.size());
  for (std::size_t start = 0; start < items.size(); start += kMigrationChunk) {
    const std::size_t end = std::min(items.size(), start + kMigrationChunk);
    std::vector<std::function<asio::awaitable<Save>()>> saves;
    for (std::size_t i = start; i < end; ++i) {
      auto& [payload, classification] = items[i];
      note_request_author(payload.pubkey);
      VESK_CO_TRY(auto metadata, build_metadata(*keys_, payload.id, first_seen_at, std::nullopt, classification));
      records.push_back(RequestLifecycleRecord{payload, metadata.id, first_seen_at, std::nullopt, classification});
      for (auto* event : {&payload, &metadata})
        saves.push_back([db = db_, event = *event]() -> asio::awaitable<Save> {
          auto saved = co_await db->save_event(event);
          co_return saved;
        });
    }
    auto results = co_await platform::pool::detail::join_all<Save>(ex, std::move(saves));
    for (const auto& result : results)
      if (!result)
        co_return platform::fail("Failed to batch-migrate deletion-request lifecycle: " + result.error().display(),
                                 platform::ErrorKind::Database);
  }
  co_return records;
}

asio::awaitable<platform::Result<PermanentDeletion>> Tombstones::permanently_delete_request_locked(
    pn::EventId request_id) {
  const std::string id_hex = request_id.hex();
  VESK_CO_TRY(auto payload, co_await request_payload(request_id));
  VESK_CO_TRY(auto metadata, co_await metadata_events_for_request_result(request_id));
  if (payload) {
    auto by_id = ids_filter({request_id});
    auto removed = co_await db_->delete_events(std::move(by_id));
    if (!removed) co_return database_failure("Failed to remove tombstone request " + id_hex, removed.error());
  }
  if (!metadata.empty()) {
    std::vector<pn::EventId> ids;
    for (const auto& event : metadata) ids.push_back(event.id);
    auto by_ids = ids_filter(ids);
    auto removed = co_await db_->delete_events(std::move(by_ids));
    if (!removed) co_return database_failure("Failed to remove lifecycle metadata for " + id_hex, removed.error());
  }
  co_return PermanentDeletion{payload ? 1u : 0u, metadata.size()};
}

asio::awaitable<platform::Result<std::size_t>> Tombstones::remove_orphan_metadata() {
  auto guard = co_await lock_lifecycle();
  auto filter = tombstones_detail::metadata_filter();
  auto all = co_await db_->query(std::move(filter));
  if (!all) co_return database_failure("Failed to enumerate tombstone metadata", all.error());
  std::map<pn::EventId, bool> payload_present;  // one look-up per named request
  std::vector<pn::EventId> orphans;
  for (const auto& event : *all) {
    auto named = tombstones_detail::named_request(event);
    if (!named) continue;  // names nothing readable: kept
    auto known = payload_present.find(*named);
    if (known == payload_present.end()) {
      VESK_CO_TRY(auto payload, co_await request_payload(*named));
      known = payload_present.emplace(*named, payload.has_value()).first;
    }
    if (!known->second) orphans.push_back(event.id);
  }
  if (orphans.empty()) co_return std::size_t{0};
  auto by_ids = ids_filter(orphans);
  auto removed = co_await db_->delete_events(std::move(by_ids));
  if (!removed) co_return database_failure("Failed to remove orphan lifecycle metadata", removed.error());
  co_return orphans.size();
}

}  // namespace vesk::nostr::lifecycle
