/*
 * Decides per domain whether another git command may start, using a sliding window of admitted
 * commands and a cooldown after rate limiting. A reservation sets two places aside; admit() turns
 * them one at a time into window entries, and the destructor gives back those left over. Window
 * entries and reserved places together count against the limit. The records in `domains_` are
 * shared under `mu_`, so prune() and other work on a record happen with that lock held.
 */
#include "src/purgatory/sync/budget.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <utility>

namespace vesk::purgatory::sync {

std::string GitBudgetDeferred::display() const { return "Git command deferred: " + reason; }

std::string GitBudgetDeferred::debug() const {
  std::string wait = retry_after ? debug_duration(*retry_after) : std::string("none");
  return "GitBudgetDeferred { retry_after: " + wait + ", reason: \"" + reason + "\" }";
}

// Picks the largest unit not above the value and drops trailing zeros of the fraction: 1500000000
// gives "1.5s" and 999 gives "999ns".
std::string debug_duration(std::chrono::nanoseconds d) {
  std::string sign;
  auto n = d.count();
  // Negating as unsigned also works for the smallest 64-bit value, whose positive counterpart does
  // not fit the signed type.
  std::uint64_t v = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  if (n < 0) sign = "-";
  struct Unit {
    std::uint64_t size;
    int digits;
    const char* name;
  };
  static constexpr Unit units[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\u00b5s"}, {1, 0, "ns"}};
  for (const auto& u : units) {
    // The unit of size 1 is never skipped, so zero is printed as "0ns".
    if (v < u.size && u.size != 1) continue;
    std::string out = sign + std::to_string(v / u.size);
    if (u.digits > 0 && v % u.size != 0) {
      std::string frac = std::to_string(v % u.size);
      // Restores the leading zeros of the remainder: 1050000 ns leaves 50000, padded to "050000"
      // and trimmed to "05", which gives "1.05ms" instead of "1.5ms".
      frac.insert(0, static_cast<std::size_t>(u.digits) - frac.size(), '0');
      while (frac.back() == '0') frac.pop_back();
      out += "." + frac;
    }
    return out + u.name;
  }
  return "0ns";
}

// A missing or shorter wait is raised to the minimum, so a caller that sleeps for it does not
// retry at once.
BudgetClock::duration GitBudgetDeferred::wait_time() const {
  BudgetClock::duration wait = retry_after.value_or(BudgetClock::duration::zero());
  return std::max<BudgetClock::duration>(wait, kMinimumDeferralWait);
}

// --- reservation ---

GitCommandReservation::GitCommandReservation(GitCommandReservation&& o) noexcept
    : budget_(o.budget_), domain_(std::move(o.domain_)), slots_(std::exchange(o.slots_, 0)) {}

// A moved-from reservation has zero slots and returns nothing, so each place is given back once.
// The budget must outlive its reservations.
GitCommandReservation::~GitCommandReservation() {
  if (slots_ > 0 && budget_ != nullptr) budget_->release(domain_, slots_);
}

BudgetAdmission GitCommandReservation::admit() { return admit_at(BudgetClock::now()); }

BudgetAdmission GitCommandReservation::admit_at(BudgetClock::time_point now) {
  // Once the reserved places are used up, further commands compete as ordinary ones and can be
  // refused for lack of budget.
  if (slots_ == 0) return budget_->admit_at(domain_, false, now);
  return budget_->admit_reserved(*this, now);
}

// --- budget ---

void GitCommandBudget::prune(DomainBudget& d, BudgetClock::time_point now) {
  while (!d.window.empty() && now - d.window.front().at >= kBudgetWindow) d.window.pop_front();
}

BudgetAdmission GitCommandBudget::admit_at(std::string_view domain, bool speculative, BudgetClock::time_point now) {
  std::lock_guard lock(mu_);
  // Sweeps all domains, not just the requested one, which keeps the map from growing with idle
  // ones. Records with reserved places must stay, because admit_reserved() relies on finding them.
  std::erase_if(domains_, [&](const auto& item) {
    const DomainBudget& d = item.second;
    bool window_idle = d.window.empty() || now - d.window.back().at >= kBudgetWindow;
    return window_idle && !cooling(d, now) && d.reserved == 0;
  });
  auto it = domains_.find(domain);
  if (it == domains_.end()) it = domains_.emplace(std::string(domain), DomainBudget{}).first;
  DomainBudget& d = it->second;
  prune(d, now);
  if (cooling(d, now)) return std::unexpected(kReasonRemoteCooldown);
  // Counting reserved places as used keeps other commands from taking what a pair was promised.
  std::size_t n = d.window.size() + d.reserved;
  if (n >= kCommandsPerWindow) return std::unexpected(kReasonCommandBudget);
  // The share is compared with total use, so ordinary commands and reservations can also crowd out
  // speculative ones.
  if (speculative) {
    auto in_window = std::count_if(d.window.begin(), d.window.end(), [](const Admitted& a) { return a.speculative; });
    if (n >= kSpeculativeShare || static_cast<std::size_t>(in_window) > kSpeculativeInWindow)
      return std::unexpected(kReasonSpeculativeBudget);
  }
  // Only admitted commands are recorded; a refusal uses up no budget.
  d.window.push_back(Admitted{now, speculative});
  return {};
}

std::expected<GitCommandReservation, GitBudgetDeferred> GitCommandBudget::reserve_pair(std::string_view domain) {
  return reserve_pair_at(domain, BudgetClock::now());
}

std::expected<GitCommandReservation, GitBudgetDeferred> GitCommandBudget::reserve_pair_at(
    std::string_view domain, BudgetClock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = domains_.find(domain);
  if (it == domains_.end()) it = domains_.emplace(std::string(domain), DomainBudget{}).first;
  DomainBudget& d = it->second;
  prune(d, now);
  if (cooling(d, now)) return std::unexpected(GitBudgetDeferred{std::nullopt, std::string(kReasonRemoteCooldown)});
  // Both places or none: with a single place left the pair is deferred, although admit_at() could
  // still admit one ordinary command.
  if (d.window.size() + d.reserved + 2 > kCommandsPerWindow)
    return std::unexpected(GitBudgetDeferred{std::nullopt, std::string(kReasonCommandBudget)});
  d.reserved += 2;
  // Moving into the result empties the temporary, so its destructor does not call release(), which
  // would lock `mu_` while it is still held here.
  return GitCommandReservation(*this, std::string(domain), 2);
}

BudgetAdmission GitCommandBudget::admit_reserved(GitCommandReservation& r, BudgetClock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = domains_.find(r.domain_);
  if (it == domains_.end()) {
    // admit_at never drops a record that still has reserved slots.
    std::fputs("internal invariant failed: reserved domain remains live\n", stderr);
    std::abort();
  }
  DomainBudget& d = it->second;
  // A refusal during cooldown leaves the slot with the reservation, which can try again later.
  if (cooling(d, now)) return std::unexpected(kReasonRemoteCooldown);
  prune(d, now);
  // One place moves from reserved to the window and the total stays the same, so no budget check
  // is needed.
  if (d.reserved > 0) --d.reserved;
  --r.slots_;
  d.window.push_back(Admitted{now, false});
  return {};
}

void GitCommandBudget::release(const std::string& domain, std::size_t slots) {
  std::lock_guard lock(mu_);
  auto it = domains_.find(domain);
  if (it == domains_.end()) return;
  // Clamped so that the unsigned count cannot wrap below zero.
  it->second.reserved -= std::min(it->second.reserved, slots);
}

void GitCommandBudget::rate_limited(std::string_view domain) { rate_limited_at(domain, BudgetClock::now()); }

void GitCommandBudget::rate_limited_at(std::string_view domain, BudgetClock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = domains_.find(domain);
  if (it == domains_.end()) it = domains_.emplace(std::string(domain), DomainBudget{}).first;
  // A repeated report restarts the cooldown from `now`; the periods do not add up.
  it->second.cooldown_until = now + kRateLimitCooldown;
}

std::optional<BudgetClock::duration> GitCommandBudget::retry_after(std::string_view domain) const {
  return retry_after_at(domain, BudgetClock::now());
}

std::optional<BudgetClock::duration> GitCommandBudget::retry_after_at(std::string_view domain,
                                                                      BudgetClock::time_point now) const {
  std::lock_guard lock(mu_);
  auto it = domains_.find(domain);
  if (it == domains_.end()) return std::nullopt;
  const DomainBudget& d = it->second;
  auto floor0 = [](BudgetClock::duration v) { return std::max(v, BudgetClock::duration::zero()); };
  std::optional<BudgetClock::duration> window, cooldown;
  if (!d.window.empty()) {
    // When the second-oldest entry ages out, two places have come free, as many as reserve_pair()
    // needs. Nothing is pruned here, so an aged entry gives a wait of zero.
    const Admitted& basis = d.window.size() >= 2 ? d.window[1] : d.window[0];
    window = floor0(basis.at + kBudgetWindow - now);
  }
  if (d.cooldown_until) cooldown = floor0(*d.cooldown_until - now);
  // Both conditions must have passed, so the longer wait counts.
  if (window && cooldown) return std::max(*window, *cooldown);
  return window ? window : cooldown;
}

std::size_t GitCommandBudget::tracked_domains() const {
  std::lock_guard lock(mu_);
  return domains_.size();
}

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Looks at each line separately and ignores ASCII case. The 429 text may follow any prefix but
// must end the line, whereas the two "remote:" messages must be the whole line apart from
// surrounding whitespace.
bool is_rate_limit_error(std::string_view text) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Without this, a line ending in CRLF would fail the ends_with test, which runs on the
    // untrimmed text.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string lower = ascii_lower(line);
    if (lower.ends_with("the requested url returned error: 429")) return true;
    std::string_view t = trim(lower);
    if (t == "remote: too many requests" || t == "remote: rate limit exceeded") return true;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return false;
}

}  // namespace vesk::purgatory::sync
