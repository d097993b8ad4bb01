#pragma once
// The relay-side work around the saves of a promotion pass, reached through
// one interface so that the pass knows nothing of deletion, history or the
// sync engine's memory of refused events. A hook may delay a promotion but
// never make it fail: its completion carries nothing. The events are
// borrowed until the returned task completes.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "platform/nostr/event.hpp"
#include "src/nostr/lifecycle/repository_lifecycle.hpp"
#include "src/nostr/lifecycle/request_ticket.hpp"

namespace vesk::git::sync {

// Which kind of promotion a save belongs to.
enum class PromotionContext { State, Announcement, Pr };
std::string_view to_string(PromotionContext context);

class PurgatoryPromotionHooks {
 public:
  virtual ~PurgatoryPromotionHooks() = default;

  // Before every promoted save, also when the save then fails.
  virtual boost::asio::awaitable<void> before_event_saved(const platform::nostr::Event& event,
                                                          PromotionContext context) = 0;
  // Before a held announcement is promoted; may change what is held.
  virtual boost::asio::awaitable<void> before_announcement_promote(const platform::nostr::Event& announcement,
                                                                   std::string identifier) = 0;
  virtual boost::asio::awaitable<void> after_announcement_saved(const platform::nostr::Event& announcement) = 0;
  virtual boost::asio::awaitable<void> after_state_saved(const platform::nostr::Event& state);
  virtual boost::asio::awaitable<void> after_pr_saved(const platform::nostr::Event& pr);

  // The door of every promoted save. A step reads requests_seen() before it
  // reads the held entries it promotes; once a save has committed,
  // taken_out_after_save() gives the event its second look when a deletion
  // or vanish request came meanwhile: true when the request took the event
  // out again (with its refs), so that it is not released as promoted.
  virtual nostr::lifecycle::RequestTicket requests_seen() const;
  virtual boost::asio::awaitable<bool> taken_out_after_save(const platform::nostr::Event& event,
                                                            nostr::lifecycle::RequestTicket ticket);
  // The same door right before the save (after before_event_saved): false
  // when a request recorded since `ticket` covers the event, which it then
  // took out again (its refs as a stored event's) and which must not be
  // saved; when true, `section` is held until the save has committed.
  virtual boost::asio::awaitable<bool> may_save(const platform::nostr::Event& event,
                                                nostr::lifecycle::RequestTicket ticket,
                                                nostr::lifecycle::SaveSection& section);

  // The pass's place in the order of its identifier beside the deletion
  // requests that read it, held for the whole pass (see
  // nostr::lifecycle::PromotionStart); none without a lock store.
  virtual boost::asio::awaitable<nostr::lifecycle::PromotionMark> begin_promotion(
      std::string identifier, nostr::lifecycle::PromotionStart start);
};

}  // namespace vesk::git::sync
