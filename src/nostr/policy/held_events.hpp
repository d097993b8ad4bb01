#pragma once
// What the admission policy needs of purgatory, the store of events that
// wait for their git data; the purgatory is wrapped in this interface. Every operation is
// synchronous and safe to call from many tasks at once.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/nostr/event.hpp"

namespace vesk::nostr::policy {

enum class HeldEventSource { Direct, Synced };

struct HeldAnnouncement {
  platform::nostr::Event event;
  std::filesystem::path view_path;
};

// A held pull-request event, or the placeholder an early push left for an
// event id (no event then).
struct HeldPullRequest {
  // The contributor ("/prs/") repository a placeholder's ref was pushed to.
  struct PrsScope {
    platform::nostr::PublicKey submitter;
    std::string identifier;
  };
  std::optional<platform::nostr::Event> event;
  std::string commit;
  std::optional<PrsScope> prs_scope;
};

class HeldEvents {
 public:
  virtual ~HeldEvents() = default;

  // Announcements, keyed by (owner, identifier).
  virtual bool has_purgatory_announcement(const platform::nostr::PublicKey& owner, std::string_view identifier) const = 0;
  virtual std::optional<HeldAnnouncement> find_announcement(const platform::nostr::PublicKey& owner,
                                                            std::string_view identifier) const = 0;
  // Every held announcement of the identifier, any owner.
  virtual std::vector<platform::nostr::Event> announcements_for_identifier(std::string_view identifier) const = 0;
  // A snapshot of the keys of every held announcement, as
  // "30617:<owner hex>:<identifier>".
  virtual std::vector<std::string> announcement_coordinates() const = 0;
  // Replaces a held announcement of the same (owner, identifier).
  virtual void add_announcement(const platform::nostr::Event& event, std::string_view identifier,
                                const platform::nostr::PublicKey& owner, const std::filesystem::path& view_path,
                                const std::set<std::string>& relays) = 0;
  virtual void remove_announcement(const platform::nostr::PublicKey& owner, std::string_view identifier) = 0;
  virtual void extend_announcement_expiry(const platform::nostr::PublicKey& owner, std::string_view identifier,
                                          std::chrono::seconds by) = 0;

  // State events held for an identifier.
  virtual bool has_state(std::string_view identifier, const platform::nostr::EventId& id) const = 0;
  virtual void add_state(const platform::nostr::Event& event, std::string_view identifier,
                         const platform::nostr::PublicKey& author, HeldEventSource source) = 0;
  // Whether the event left purgatory earlier because its git data never came.
  virtual bool is_expired(const platform::nostr::EventId& id) const = 0;
  virtual std::vector<platform::nostr::EventId> state_event_ids(std::string_view identifier) const = 0;
  // Copies of the held state events of the identifier, in list order.
  virtual std::vector<platform::nostr::Event> state_events(std::string_view identifier) const = 0;
  // Drops one held state event (it was applied and stored).
  virtual void remove_state(std::string_view identifier, const platform::nostr::EventId& id) = 0;
  virtual void extend_expiry(std::string_view identifier, const std::vector<platform::nostr::EventId>& ids,
                             std::chrono::seconds by) = 0;
  virtual void remove_state_events(std::string_view identifier) = 0;
  // The identifiers that have held state events.
  virtual std::vector<std::string> state_identifiers() const = 0;

  // Pull-request events and early-push placeholders, keyed by event id.
  virtual std::optional<HeldPullRequest> find_pr(const platform::nostr::EventId& id) const = 0;
  // Holds the event waiting for `commit`; a placeholder of the same id is
  // taken over (the refs its push recorded stay known for clean-up).
  virtual void add_pr(const platform::nostr::Event& event, const std::string& commit, HeldEventSource source) = 0;
  virtual void remove_pr(const platform::nostr::EventId& id) = 0;

  // Drops every held announcement, state event and pull-request event for
  // which `covered` is true (placeholders have no event and stay); the
  // number dropped. For deletion requests and requests to vanish.
  virtual std::size_t remove_held_if(const std::function<bool(const platform::nostr::Event&)>& covered) = 0;

  // This very event is held (an announcement not soft-expired, a state or a
  // pull-request event): a copy that arrives again is a duplicate.
  virtual bool holds(const platform::nostr::Event& event) const = 0;

  // Whether anything waits for the identifier's git data, and asking the
  // purgatory fetch to look for it after `delay`.
  virtual bool has_pending_events(std::string_view identifier) const = 0;
  virtual void enqueue_sync(std::string_view identifier, std::chrono::milliseconds delay) = 0;
};

}  // namespace vesk::nostr::policy
