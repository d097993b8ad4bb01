#pragma once
// Page-by-page continuation of historic REQ+EOSE subscriptions, and what
// the engine learns per relay about the most events it returns for one
// filter. A relay that stops a page at its limit leaves older events
// behind; the next page asks again from the oldest event seen. A page that
// stops short of an advertised limit is checked once with a verification
// page, so a relay that truncates below what it advertises is noticed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/nostr/event.hpp"
#include "platform/nostr/filter.hpp"
#include "src/sync/connection/relay_connection_types.hpp"

namespace vesk::sync {

// A page of at least this many matched events may have been cut short.
inline constexpr std::uint64_t kMinFullPage = 90;

enum class PageLimitState : std::uint8_t { Unknown = 0, Advertised = 1, Verifying = 2, Confirmed = 3, Unreliable = 4 };

std::string_view page_limit_state_name(PageLimitState state);

struct RelayPageLimit {
  PageLimitState state = PageLimitState::Unknown;
  // The limit of Advertised, Verifying and Confirmed; 0 otherwise.
  std::uint64_t limit = 0;
  // The largest per-filter page the relay has delivered.
  std::uint64_t largest_page = 0;

  static RelayPageLimit unknown() { return {}; }
  static RelayPageLimit advertised(std::uint64_t limit) { return {PageLimitState::Advertised, limit, 0}; }
  // The advertised limit while it is trusted (Advertised, Confirmed), else 0.
  std::uint64_t trusted_limit() const;
  // max(90, floor(max(trusted limit, largest page) × 90 / 100)), saturating.
  std::uint64_t full_page_threshold() const;
  friend bool operator==(const RelayPageLimit&, const RelayPageLimit&) = default;
};

struct FilterPaginationState {
  std::optional<platform::nostr::Timestamp> oldest_seen;
  platform::nostr::Filter filter;
  // Ids matched on the current page, repeats included: only ever read as a
  // set, when the page becomes the one a verification page checks, so the
  // per-event cost stays an append.
  std::vector<platform::nostr::EventId> seen_ids;
  std::uint64_t received = 0;
  // Present while this page verifies the previous one: that page's ids.
  std::optional<std::unordered_set<platform::nostr::EventId>> verification_ids;
  bool verification_saw_new = false;
};

struct PaginationState {
  std::vector<FilterPaginationState> filters_state;
  // A full page whose events all shared one second could not move `until`;
  // the next page skips that second, so what the relay holds beyond its
  // page in that second is not fetched and the batch has to count as
  // incomplete.
  bool stepped_past_second = false;

  static PaginationState create(const std::vector<platform::nostr::Filter>& filters);
  // Counts the event in every filter state whose filter matches it.
  void record_event(const platform::nostr::Event& event);
  // The current page's filters, in order.
  std::vector<platform::nostr::Filter> filters() const;
  TransientRequestClass request_class() const;
  // After the page's end of stored events: the next page, or nothing when
  // every filter is finished. `relay` and `batch_id` only name the warning
  // of a page that could not move back.
  static std::optional<PaginationState> next_page(PaginationState state, RelayPageLimit& limit,
                                                  std::string_view relay = {}, std::uint64_t batch_id = 0);
};

}  // namespace vesk::sync
