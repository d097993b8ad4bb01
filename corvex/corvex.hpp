#pragma once
// Corvex: the one interface through which the system reaches a collection of
// stored Nostr events. Every event database (the main relay store, the
// lifecycle stores, the store of the clean-up command) is one of its
// implementations, created once and then handed around as a shared Corvex.
//
// All ten operations may be called concurrently from any thread; each
// implementation brings its own serialisation. The asynchronous operations
// are coroutines that may be awaited on any executor and resume there.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "corvex/error.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/filter.hpp"

namespace corvex {

// Why a store did not keep an event. A rejection is a normal answer, not an
// error.
enum class RejectedReason {
  Ephemeral,      // the kind is ephemeral and never stored
  Duplicate,      // an event with this id is already stored
  Deleted,        // deleted earlier, by id or by coordinate
  Expired,        // the NIP-40 expiration has passed
  Replaced,       // a newer version of the replaceable/addressable event is stored
  InvalidDelete,  // a deletion request that may not delete what it names
  Vanished,       // the author has requested to vanish (NIP-62)
  Other,
};
std::string_view debug_name(RejectedReason reason);

// Success (the event is now stored) or Rejected with a reason.
class SaveEventStatus {
 public:
  // Success. (Default-constructible so that results can cross co_spawn.)
  SaveEventStatus() = default;
  static SaveEventStatus success() { return SaveEventStatus(); }
  static SaveEventStatus rejected(RejectedReason reason) { return SaveEventStatus(reason); }

  bool is_success() const { return !reason_; }
  bool is_rejected() const { return reason_.has_value(); }
  // The reason of a rejection; none for Success.
  std::optional<RejectedReason> rejected_reason() const { return reason_; }

  // "Success" or "Rejected(Duplicate)".
  std::string debug() const;

  friend bool operator==(const SaveEventStatus&, const SaveEventStatus&) = default;

 private:
  explicit SaveEventStatus(RejectedReason r) : reason_(r) {}
  std::optional<RejectedReason> reason_;
};

// The status of one id. Deleted ids are consulted first, so an id that is both
// recorded as deleted and still stored reads as Deleted.
enum class DatabaseEventStatus { Stored, Deleted, Absent };
std::string_view debug_name(DatabaseEventStatus status);

struct FeatureFlags {
  bool persistent = false;  // the events survive a restart of the process
  bool full_text_index = false;
  bool request_to_vanish = false;
  bool deletion = false;
  friend bool operator==(const FeatureFlags&, const FeatureFlags&) = default;
};

// One item of NIP-77 set reconciliation.
struct NegentropyItem {
  platform::nostr::EventId id;
  platform::nostr::Timestamp created_at = 0;
  friend bool operator==(const NegentropyItem&, const NegentropyItem&) = default;
};

// Events in result order (newest created_at first, equal times by id
// ascending), each event once.
using Events = std::vector<platform::nostr::Event>;

// A stored event as a relay message: a prefix, the event's JSON, "]".
struct EncodedEvent {
  platform::nostr::EventId id;
  std::string message;
};
using EncodedEvents = std::vector<EncodedEvent>;

class Corvex {
 public:
  virtual ~Corvex() = default;

  // The concrete type behind the interface; see downcast() below.
  std::type_index type_id() const { return std::type_index(typeid(*this)); }
  // The implementation's debug form.
  virtual std::string fmt() const = 0;

  // "LMDB" or "in-memory"; answers at once and never fails.
  virtual std::string_view backend() const = 0;
  virtual FeatureFlags features() const = 0;

  // Applies the store's acceptance rules. Success means stored with every
  // index entry (for the LMDB store: committed). An Error is a storage
  // failure, never a refusal.
  virtual boost::asio::awaitable<Result<SaveEventStatus>> save_event(const platform::nostr::Event& event) = 0;
  // The events saved in order, as save_event would save them one after the
  // other, with one answer each. A store that can take them at once (one
  // hand-over to its writer and one reply for them all) overrides it; the
  // events are shared so that it need not copy them.
  virtual boost::asio::awaitable<std::vector<Result<SaveEventStatus>>> save_events(
      std::vector<std::shared_ptr<const platform::nostr::Event>> events);
  virtual boost::asio::awaitable<Result<DatabaseEventStatus>> check_id(const platform::nostr::EventId& id) = 0;
  // The stored event with that id; no deletion or expiration test.
  virtual boost::asio::awaitable<Result<std::optional<platform::nostr::Event>>> event_by_id(
      const platform::nostr::EventId& id) = 0;
  // The number of matching events; the filter's limit caps it.
  virtual boost::asio::awaitable<Result<std::size_t>> count(platform::nostr::Filter filter) = 0;
  // Matching events in result order, at most the filter's limit of them (the
  // newest). Expired events are not removed.
  virtual boost::asio::awaitable<Result<Events>> query(platform::nostr::Filter filter) = 0;
  // What query() gives, each event as `prefix` + its JSON + "]", into `out`
  // (emptied first). A store that can write the JSON from its records
  // without building events overrides it.
  virtual boost::asio::awaitable<Result<void>> query_encoded(platform::nostr::Filter filter, std::string prefix,
                                                             EncodedEvents& out);
  // (id, created_at) of the events query() would give, in the same order,
  // without those whose NIP-40 expiration lies strictly before now.
  virtual boost::asio::awaitable<Result<std::vector<NegentropyItem>>> negentropy_items(
      platform::nostr::Filter filter) = 0;
  // Removes every matching event with its index entries. Nothing is recorded
  // as deleted, so the events may be saved again.
  virtual boost::asio::awaitable<Result<void>> delete_events(platform::nostr::Filter filter) = 0;
  // Removes every event, index entry and deletion record; the store stays usable.
  virtual boost::asio::awaitable<Result<void>> wipe() = 0;
};

using SharedCorvex = std::shared_ptr<Corvex>;

// The concrete store behind a shared interface object, or null when it is of
// another type.
template <class T>
std::shared_ptr<T> downcast(const SharedCorvex& db) {
  return std::dynamic_pointer_cast<T>(db);
}

}  // namespace corvex
