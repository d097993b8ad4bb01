#pragma once
// The tombstone store: every deletion request (kind 5) and request to vanish
// (kind 62) the relay accepted, each with its lifecycle (first seen, last
// used, classification). Both live as events in one database of their own:
// the request unchanged (the "payload") and one signed kind-9907 metadata
// event naming it. This store is the only writer of that database.
//
// Writes happen under the lifecycle lock. Operations whose names end in
// `_locked` expect the caller to hold it (lock_lifecycle); the lock is not
// re-entrant, so an operation that takes it itself must never be called
// while holding it. Reads take no lock: a reader may briefly see two
// metadata events of one request, which the winner ordering resolves.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvex/corvex.hpp"
#include "platform/async/mutex.hpp"
#include "platform/base/error.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/filter.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/kinds.hpp"
#include "src/nostr/lifecycle/request_ticket.hpp"

namespace vesk::nostr::lifecycle {

inline constexpr platform::nostr::Kind kTombstoneMetadataKind = 9907;

enum class RequestClassification : std::uint8_t {
  LocallyActionable = 0,  // acts here: removes stored data and gates incoming events
  NonTargetingNip62 = 1,  // a request to vanish that does not name this relay
  Disrespector = 2,       // recorded in archival mode: stored and evaluated, never applied
};
// "locally-actionable", "non-targeting-nip62", "disrespector".
std::string_view to_string(RequestClassification classification);
std::optional<RequestClassification> parse_request_classification(std::string_view text);

struct RequestLifecycleRecord {
  platform::nostr::Event request;        // the payload, kind 5 or 62
  platform::nostr::EventId metadata_id;  // the metadata event that won
  std::uint64_t first_seen_at = 0;       // smallest over the valid metadata
  std::optional<std::uint64_t> last_used_at;  // largest over those that carry one
  RequestClassification classification = RequestClassification::LocallyActionable;  // the winner's

  friend bool operator==(const RequestLifecycleRecord&, const RequestLifecycleRecord&) = default;
};

struct PermanentDeletion {
  std::uint64_t payloads_removed = 0;  // 0 or 1
  std::uint64_t metadata_removed = 0;
  friend bool operator==(const PermanentDeletion&, const PermanentDeletion&) = default;
};

// Copies share the database, the lock and the signing keys.
class Tombstones {
 public:
  using LifecycleGuard = platform::async::AsyncMutex::Guard;
  using Predicate = std::function<bool(const platform::nostr::Event&)>;
  using Records = std::vector<RequestLifecycleRecord>;

  // The directory "tombstones" under the relay data path, created with its
  // parents, as an LMDB event database.
  static boost::asio::awaitable<platform::Result<Tombstones>> open_lmdb(std::filesystem::path relay_data_path);
  // The same over an unbounded in-memory database.
  static Tombstones in_memory();
  // Over a database the caller opened, whose own NIP-09 and NIP-62
  // processing must be off. Fresh keys and a new lock.
  explicit Tombstones(corvex::SharedCorvex db);
  // An empty in-memory store (results that cross co_spawn need a default).
  Tombstones() : Tombstones(in_memory()) {}

  const corvex::SharedCorvex& database() const { return db_; }
  // The author of the metadata this store writes. Fresh at every open, and
  // never checked on reading: metadata from earlier runs stays valid.
  const platform::nostr::PublicKey& metadata_author() const { return keys_->public_key(); }

  static bool is_request_kind(platform::nostr::Kind kind) { return platform::nostr::is_request_kind(kind); }
  // A signed kind-9907 event with the tags e, "tombstone-first-seen-at",
  // "tombstone-request-classification" and, when given, "tombstone-last-used-at".
  static platform::Result<platform::nostr::Event> build_metadata_at(
      const platform::nostr::Keys& keys, const platform::nostr::EventId& request_id, std::uint64_t first_seen_at,
      std::optional<std::uint64_t> last_used_at, RequestClassification classification,
      platform::nostr::Timestamp created_at);
  static platform::Result<platform::nostr::Event> build_metadata(const platform::nostr::Keys& keys,
                                                                 const platform::nostr::EventId& request_id,
                                                                 std::uint64_t first_seen_at,
                                                                 std::optional<std::uint64_t> last_used_at,
                                                                 RequestClassification classification);
  static std::optional<std::string_view> tag_value(const platform::nostr::Event& event, std::string_view name);
  // The record of a payload from its metadata events; none when the payload
  // is of another kind or no metadata event is valid for it.
  static std::optional<RequestLifecycleRecord> lifecycle_record_from_metadata(
      const platform::nostr::Event& payload, const std::vector<platform::nostr::Event>& metadata);

  // Reads.
  boost::asio::awaitable<platform::Result<std::optional<platform::nostr::Event>>> request_payload(
      platform::nostr::EventId request_id) const;
  boost::asio::awaitable<platform::Result<std::vector<platform::nostr::Event>>> metadata_events_for_request_result(
      platform::nostr::EventId request_id) const;
  boost::asio::awaitable<platform::Result<std::optional<RequestLifecycleRecord>>> lifecycle_for_request_result(
      platform::nostr::EventId request_id) const;

  // The lock and the writes.
  boost::asio::awaitable<LifecycleGuard> lock_lifecycle() const;
  // Stores the request with its first metadata; a request already recorded
  // keeps its record unchanged.
  boost::asio::awaitable<platform::Result<RequestLifecycleRecord>> record_request_locked(
      platform::nostr::Event request, std::uint64_t first_seen_at, RequestClassification classification);
  // Writes a metadata event newer than every existing one of the request and
  // removes all others but the record's winner.
  boost::asio::awaitable<platform::Result<std::optional<RequestLifecycleRecord>>> replace_lifecycle_metadata(
      platform::nostr::EventId request_id, std::uint64_t first_seen_at, std::optional<std::uint64_t> last_used_at,
      RequestClassification classification);
  // The last-used time only moves forward.
  boost::asio::awaitable<platform::Result<std::optional<RequestLifecycleRecord>>> mark_request_used_locked(
      platform::nostr::EventId request_id, std::uint64_t used_at);
  boost::asio::awaitable<platform::Result<std::optional<RequestLifecycleRecord>>> mark_request_used(
      platform::nostr::EventId request_id, std::uint64_t used_at);
  boost::asio::awaitable<platform::Result<std::optional<RequestLifecycleRecord>>> reclassify_request(
      platform::nostr::EventId request_id, RequestClassification classification);
  boost::asio::awaitable<platform::Result<std::optional<RequestLifecycleRecord>>> reclassify_request_locked(
      RequestLifecycleRecord record, RequestClassification classification);
  // Records stored requests that have no lifecycle yet, in chunks of 512
  // written concurrently; takes the lock. Records in input order.
  boost::asio::awaitable<platform::Result<Records>> record_requests_for_startup_migration(
      std::vector<std::pair<platform::nostr::Event, RequestClassification>> items, std::uint64_t first_seen_at);
  boost::asio::awaitable<platform::Result<PermanentDeletion>> permanently_delete_request_locked(
      platform::nostr::EventId request_id);
  // Removes metadata whose payload is gone; takes the lock.
  boost::asio::awaitable<platform::Result<std::size_t>> remove_orphan_metadata();

  // Batch reads. Record lists are sorted by request id (hex) ascending.
  // Every stored payload, each id once.
  boost::asio::awaitable<platform::Result<std::vector<platform::nostr::Event>>> request_payloads() const;
  // One query over all metadata: for passes over (nearly) every request.
  boost::asio::awaitable<platform::Result<Records>> lifecycle_records_for_payloads_result(
      std::vector<platform::nostr::Event> payloads) const;
  boost::asio::awaitable<platform::Result<Records>> lifecycle_records_result() const;
  // One metadata query per 256 payloads: for a few requests.
  boost::asio::awaitable<platform::Result<Records>> lifecycle_records_for_matched_payloads_result(
      std::vector<platform::nostr::Event> payloads) const;
  // The "locally-actionable" records of the payloads that match `filter` and
  // for which `predicate` holds.
  boost::asio::awaitable<platform::Result<Records>> lifecycle_candidates(platform::nostr::Filter filter,
                                                                         Predicate predicate) const;
  // The requests that could cover an incoming event: the author's requests
  // to vanish; the author's deletion requests naming the id; deletion
  // requests naming the coordinate, created at or after `created_at`, by
  // the coordinate's author.
  boost::asio::awaitable<platform::Result<Records>> vanish_candidates(platform::nostr::PublicKey author) const;
  boost::asio::awaitable<platform::Result<Records>> event_deletion_candidates(platform::nostr::EventId event_id,
                                                                              platform::nostr::PublicKey author) const;
  boost::asio::awaitable<platform::Result<Records>> coordinate_deletion_candidates(
      std::string coordinate, platform::nostr::Timestamp created_at) const;
  // False only when no request by `author` is stored. Every candidate is
  // the author's own request, so the look-ups above answer the authors who
  // never sent one from memory. The authors are read from the database once,
  // at the first call, and every payload this store writes adds its author
  // before it is saved.
  boost::asio::awaitable<platform::Result<bool>> may_hold_requests_by(platform::nostr::PublicKey author) const;
  // The same answer from memory, without a wait; nothing until the authors
  // were first read.
  std::optional<bool> known_to_hold_requests_by(const platform::nostr::PublicKey& author) const;

  struct RequestAuthors;

  // How many requests were recorded so far (by every copy of this store).
  // An event admitted by the gate is overtaken by a request only when this
  // moved between the gate's look and its save: recorded_epoch() before the
  // gate, recorded_epoch_after_save() once the save committed. The latter
  // takes the lock the epoch moves under, so that a request recorded after
  // it finds the saved event in the store.
  std::uint64_t recorded_epoch() const;
  std::uint64_t recorded_epoch_after_save() const;

  // A request counts as being applied from before it is recorded until the
  // guard that applying() gives is gone: whoever applies a request (again)
  // holds one across its record and its looks at the purgatory and the
  // main store.
  class ApplyingGuard {
   public:
    explicit ApplyingGuard(std::shared_ptr<RequestAuthors> authors);
    ApplyingGuard(ApplyingGuard&& other) noexcept = default;
    ApplyingGuard& operator=(ApplyingGuard&& other) noexcept;
    ~ApplyingGuard();

   private:
    void release();
    std::shared_ptr<RequestAuthors> authors_;
  };
  ApplyingGuard applying() const;
  // Taken before a road judges an event it saves later; moved_since() once
  // the save has committed, under the same lock as
  // recorded_epoch_after_save(): true when a request was recorded meanwhile
  // or was being applied when the ticket was taken.
  RequestTicket ticket() const;
  bool moved_since(const RequestTicket& ticket) const;
  // A request's application in the order of the save sections: entered
  // (enter_application) after its record, before it looks at the store,
  // and left when it is over or when it steps aside to wait for the
  // promotions under way (aside). Sections and applications take their
  // numbers from one count: a section waits for the applications entered
  // before it, an application for the sections opened before it, so
  // neither waits for the other in a ring.
  class Application {
   public:
    Application() = default;
    Application(std::shared_ptr<RequestAuthors> authors, std::uint64_t number)
        : authors_(std::move(authors)), number_(number) {}
    Application(Application&& other) noexcept
        : authors_(std::move(other.authors_)), number_(other.number_) {}
    Application& operator=(Application&& other) noexcept;
    ~Application() { aside(); }
    // From here on no save section waits for this request: it waits for
    // the promotions under way itself, and applies after them.
    void aside();

   private:
    std::shared_ptr<RequestAuthors> authors_;
    std::uint64_t number_ = 0;
  };
  // Enters the application and returns once every save section opened
  // before has ended: what those saves wrote is in the store when the
  // request looks.
  boost::asio::awaitable<Application> enter_application() const;
  // The look right before such a road saves: opens a save section that
  // lasts until the returned guard goes, and tells (`moved`) whether a
  // request was recorded since the ticket or was being applied then. Both
  // under the lock the count moves under: a request recorded later waits
  // for the section (enter_application), one recorded earlier is seen.
  // When one moved, it returns once the applications entered before the
  // section have ended or stepped aside, so that what they took (a
  // repository's announcements, and with them its states and pull
  // requests) is in the store when the road looks. No wait otherwise.
  struct OpenedSection {
    SaveSection section;
    bool moved = false;
  };
  boost::asio::awaitable<OpenedSection> open_save_section(const RequestTicket& ticket) const;

 private:
  void note_request_author(const platform::nostr::PublicKey& author) const;
  void note_recorded() const;

  corvex::SharedCorvex db_;
  std::shared_ptr<RequestAuthors> authors_;
  std::shared_ptr<platform::async::AsyncMutex> lock_;
  std::shared_ptr<const platform::nostr::Keys> keys_;
};

}  // namespace vesk::nostr::lifecycle
