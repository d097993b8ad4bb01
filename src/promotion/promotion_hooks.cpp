/*
 * Gives the optional hooks defaults that change nothing: the ticket is empty, saves are allowed,
 * no event counts as taken out and the promotion mark holds no place. An implementation therefore
 * has to supply only the pure virtual hooks, and should override the ticket and both looks
 * together, as they depend on each other.
 */
#include "src/promotion/promotion_hooks.hpp"

namespace vesk::git::sync {

std::string_view to_string(PromotionContext context) {
  switch (context) {
    case PromotionContext::State:
      return "State";
    case PromotionContext::Announcement:
      return "Announcement";
    case PromotionContext::Pr:
      return "Pr";
  }
  // Reached only by a value outside the three enumerators, such as one made by a cast.
  return "?";
}

boost::asio::awaitable<void> PurgatoryPromotionHooks::after_state_saved(const platform::nostr::Event&) { co_return; }
boost::asio::awaitable<void> PurgatoryPromotionHooks::after_pr_saved(const platform::nostr::Event&) { co_return; }

nostr::lifecycle::RequestTicket PurgatoryPromotionHooks::requests_seen() const { return {}; }

boost::asio::awaitable<bool> PurgatoryPromotionHooks::taken_out_after_save(const platform::nostr::Event&,
                                                                           nostr::lifecycle::RequestTicket) {
  co_return false;
}

// Leaves the section untouched, so nothing is held across the save.
boost::asio::awaitable<bool> PurgatoryPromotionHooks::may_save(const platform::nostr::Event&,
                                                               nostr::lifecycle::RequestTicket,
                                                               nostr::lifecycle::SaveSection&) {
  co_return true;
}

boost::asio::awaitable<nostr::lifecycle::PromotionMark> PurgatoryPromotionHooks::begin_promotion(
    std::string, nostr::lifecycle::PromotionStart) {
  co_return nostr::lifecycle::PromotionMark();
}

}  // namespace vesk::git::sync
