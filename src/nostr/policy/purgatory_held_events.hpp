/*
 * Declares the adapter through which the admission rules add, find, extend and remove what is held
 * back. Its only data member is the purgatory handle, and the overrides work through it.
 * Announcements are named by owner and identifier, state events by identifier and event id, and
 * pull requests by event id alone.
 */
#pragma once
// The admission policy's view of the shared purgatory: HeldEvents over
// vesk::purgatory::Purgatory. Copies of the purgatory share its maps, so the
// adapter and every other user of the same purgatory see the same entries.
#include <memory>

#include "src/nostr/policy/held_events.hpp"
#include "src/purgatory/purgatory.hpp"

namespace vesk::nostr::policy {

class PurgatoryHeldEvents final : public HeldEvents {
 public:
  // Taken by value and moved in: a caller that goes on using its purgatory passes a copy.
  explicit PurgatoryHeldEvents(purgatory::Purgatory purgatory) : purgatory_(std::move(purgatory)) {}
  static std::shared_ptr<PurgatoryHeldEvents> create(purgatory::Purgatory purgatory) {
    return std::make_shared<PurgatoryHeldEvents>(std::move(purgatory));
  }

  // The reference is good only as long as the adapter lives; a user that may outlive it should
  // take a copy.
  const purgatory::Purgatory& purgatory() const { return purgatory_; }

  bool has_purgatory_announcement(const platform::nostr::PublicKey& owner, std::string_view identifier) const override;
  std::optional<HeldAnnouncement> find_announcement(const platform::nostr::PublicKey& owner,
                                                    std::string_view identifier) const override;
  std::vector<platform::nostr::Event> announcements_for_identifier(std::string_view identifier) const override;
  std::vector<std::string> announcement_coordinates() const override;
  void add_announcement(const platform::nostr::Event& event, std::string_view identifier,
                        const platform::nostr::PublicKey& owner, const std::filesystem::path& view_path,
                        const std::set<std::string>& relays) override;
  void remove_announcement(const platform::nostr::PublicKey& owner, std::string_view identifier) override;
  void extend_announcement_expiry(const platform::nostr::PublicKey& owner, std::string_view identifier,
                                  std::chrono::seconds by) override;

  bool has_state(std::string_view identifier, const platform::nostr::EventId& id) const override;
  void add_state(const platform::nostr::Event& event, std::string_view identifier,
                 const platform::nostr::PublicKey& author, HeldEventSource source) override;
  // The state rules ask this for synced events only, to break a loop of fetching and expiring the
  // same event.
  bool is_expired(const platform::nostr::EventId& id) const override;
  std::vector<platform::nostr::EventId> state_event_ids(std::string_view identifier) const override;
  std::vector<platform::nostr::Event> state_events(std::string_view identifier) const override;
  void remove_state(std::string_view identifier, const platform::nostr::EventId& id) override;
  // Moves deadlines to at least now plus `by`, and leaves later ones alone.
  void extend_expiry(std::string_view identifier, const std::vector<platform::nostr::EventId>& ids,
                     std::chrono::seconds by) override;
  // Removes all states of the identifier at once, whoever their authors are.
  void remove_state_events(std::string_view identifier) override;
  std::vector<std::string> state_identifiers() const override;

  // An entry can be found and still carry no event, so a result alone does not prove that the
  // event has arrived.
  std::optional<HeldPullRequest> find_pr(const platform::nostr::EventId& id) const override;
  void add_pr(const platform::nostr::Event& event, const std::string& commit, HeldEventSource source) override;
  void remove_pr(const platform::nostr::EventId& id) override;
  // `covered` is asked about announcements, states and those pull requests that have an event; the
  // result is the total removed.
  std::size_t remove_held_if(const std::function<bool(const platform::nostr::Event&)>& covered) override;

  bool holds(const platform::nostr::Event& event) const override;
  bool has_pending_events(std::string_view identifier) const override;
  void enqueue_sync(std::string_view identifier, std::chrono::milliseconds delay) override;

 private:
  // Const methods here can still return different answers from one call to the next, since other
  // holders of the same purgatory may change it.
  purgatory::Purgatory purgatory_;
};

}  // namespace vesk::nostr::policy
