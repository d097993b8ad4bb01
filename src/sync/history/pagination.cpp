/*
 * Decides after each page of a historic request whether the relay may hold older events, and
 * builds the request for them. create() makes one state per filter, record_event() counts arrivals
 * into them, and next_page() consumes them when the page ends, moving `until` back and dropping
 * finished filters. The RelayPageLimit is updated in place: what one filter's page shows about the
 * relay changes the threshold for the filters after it.
 */
#include "src/sync/history/pagination.hpp"

#include <algorithm>
#include <limits>

#include "platform/base/log.hpp"
#include "src/util/clock.hpp"

namespace vesk::sync {

namespace lg = platform::log;
namespace pn = platform::nostr;

namespace {
constexpr std::string_view kTarget = "vesk_quorl::sync";
}  // namespace

std::string_view page_limit_state_name(PageLimitState state) {
  switch (state) {
    case PageLimitState::Unknown: return "Unknown";
    case PageLimitState::Advertised: return "Advertised";
    case PageLimitState::Verifying: return "Verifying";
    case PageLimitState::Confirmed: return "Confirmed";
    case PageLimitState::Unreliable: return "Unreliable";
  }
  return "Unknown";
}

std::uint64_t RelayPageLimit::trusted_limit() const {
  // While Verifying, the limit counts as 0 here, so the threshold then rests on the largest page
  // alone.
  return state == PageLimitState::Advertised || state == PageLimitState::Confirmed ? limit : 0;
}

// An advertised 500 gives 450; an advertised 50 gives 45, which the floor raises to 90.
std::uint64_t RelayPageLimit::full_page_threshold() const {
  const std::uint64_t base = std::max(trusted_limit(), largest_page);
  const std::uint64_t product = saturating_mul(base, 90);
  // A saturated product stands for "larger than anything": it is not scaled.
  const std::uint64_t scaled = product == std::numeric_limits<std::uint64_t>::max() ? product : product / 100;
  return std::max(kMinFullPage, scaled);
}

PaginationState PaginationState::create(const std::vector<pn::Filter>& filters) {
  PaginationState state;
  state.filters_state.reserve(filters.size());
  for (const auto& filter : filters) {
    FilterPaginationState f;
    f.filter = filter;
    state.filters_state.push_back(std::move(f));
  }
  return state;
}

void PaginationState::record_event(const pn::Event& event) {
  for (auto& f : filters_state) {
    if (!f.filter.match(event)) continue;
    ++f.received;
    f.seen_ids.push_back(event.id);
    if (f.verification_ids && (f.verification_ids->empty() || !f.verification_ids->contains(event.id)))
      f.verification_saw_new = true;
    f.oldest_seen = f.oldest_seen ? std::min(*f.oldest_seen, event.created_at) : event.created_at;
  }
}

std::vector<pn::Filter> PaginationState::filters() const {
  std::vector<pn::Filter> out;
  out.reserve(filters_state.size());
  for (const auto& f : filters_state) out.push_back(f.filter);
  return out;
}

TransientRequestClass PaginationState::request_class() const {
  for (const auto& f : filters_state)
    if (f.verification_ids) return TransientRequestClass::PaginationVerification;
  return TransientRequestClass::PaginationPage;
}

std::optional<PaginationState> PaginationState::next_page(PaginationState state, RelayPageLimit& limit,
                                                           std::string_view relay, std::uint64_t batch_id) {
  PaginationState next;
  // Carried over, so one skipped second marks every later page's state too.
  next.stepped_past_second = state.stepped_past_second;
  for (auto& f : state.filters_state) {
    // Raised before the threshold is read. With no trusted limit, a new largest page of 90 or more
    // is therefore full: 120 events meet a threshold of 108.
    limit.largest_page = std::max(limit.largest_page, f.received);
    bool continues = false;
    if (f.verification_ids) {
      if (f.verification_saw_new) {
        // Confirmed is included because another filter's check may have confirmed the limit while
        // this one was still open.
        if (limit.state == PageLimitState::Verifying || limit.state == PageLimitState::Confirmed) {
          limit.state = PageLimitState::Unreliable;
          limit.limit = 0;
        }
        continues = f.received >= limit.full_page_threshold();
      } else if (limit.state == PageLimitState::Verifying) {
        limit.state = PageLimitState::Confirmed;
      }
      f.verification_ids.reset();
    } else if (f.received >= limit.full_page_threshold()) {
      continues = true;
    } else if (f.received >= kMinFullPage) {
      // With 500 advertised, 200 events fall short of 450 but reach 90, so the filter is asked
      // again from its oldest event. If only known ids come back the limit is Confirmed; one new
      // id makes it Unreliable.
      if (limit.state == PageLimitState::Advertised) limit.state = PageLimitState::Verifying;
      if (limit.state == PageLimitState::Verifying) {
        f.verification_ids.emplace(f.seen_ids.begin(), f.seen_ids.end());
        f.seen_ids.clear();
        continues = true;
      }
    }
    if (!continues) continue;
    if (f.oldest_seen) {
      if (f.filter.until && *f.filter.until <= *f.oldest_seen) {
        // Every event of a full page carried the second `until` names: the
        // same request would bring the same page forever.
        VESK_LOG_WARN(kTarget, "Page did not advance; stepping past one second", lg::field("relay", relay),
                      lg::field("batch_id", batch_id), lg::field("until", *f.oldest_seen));
        next.stepped_past_second = true;
        // No second lies before 0, so this filter ends here.
        if (*f.oldest_seen == 0) continue;
        f.filter.until = *f.oldest_seen - 1;
      } else {
        // `until` is inclusive and keeps the oldest second, since the page may have been cut
        // inside it; events of that second can arrive again.
        f.filter.until = *f.oldest_seen;
      }
    }
    f.received = 0;
    f.oldest_seen.reset();
    // verification_ids stays as it is: if set above, it makes the next page a verification page.
    f.seen_ids.clear();
    f.verification_saw_new = false;
    next.filters_state.push_back(std::move(f));
  }
  if (next.filters_state.empty()) return std::nullopt;
  return next;
}

}  // namespace vesk::sync
