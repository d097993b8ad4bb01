#pragma once
// The per-domain budget of outbound git commands (ls-remote, fetch) that the
// purgatory fetch runs against servers this relay does not control: at most
// 60 command starts per domain in a sliding 60 s window, a smaller share for
// speculative commands, a 60 s pause after the remote rate-limited us, and
// pair reservations so an ls-remote and the fetch after it are not split.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::purgatory::sync {

using BudgetClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kBudgetWindow{60};
inline constexpr std::size_t kCommandsPerWindow = 60;
inline constexpr std::size_t kSpeculativeShare = 30;
inline constexpr std::size_t kSpeculativeInWindow = 5;
inline constexpr std::chrono::seconds kRateLimitCooldown{60};
// What a deferred caller waits at least, so a deferral without (or with a
// zero) retry time cannot turn into a busy loop.
inline constexpr std::chrono::seconds kMinimumDeferralWait{1};

inline constexpr std::string_view kReasonRemoteCooldown = "remote_cooldown";
inline constexpr std::string_view kReasonCommandBudget = "command_budget";
inline constexpr std::string_view kReasonSpeculativeBudget = "speculative_budget";

// A command that must wait; returned as an error by the runners.
struct GitBudgetDeferred {
  std::optional<BudgetClock::duration> retry_after;
  std::string reason;

  // "Git command deferred: <reason>"
  std::string display() const;
  // The record form for diagnostics:
  // GitBudgetDeferred { retry_after: 1.5s, reason: "command_budget" }
  // (retry_after "none" when unknown).
  std::string debug() const;
  // retry_after, never below kMinimumDeferralWait.
  BudgetClock::duration wait_time() const;
};

// A duration in its shortest unit with the fraction it needs: "60s",
// "1.5s", "250ms", "3µs", "0ns".
std::string debug_duration(std::chrono::nanoseconds d);

// Admitted, or the reason text of a refusal (one of the kReason* texts).
using BudgetAdmission = std::expected<void, std::string_view>;

class GitCommandBudget;

// Two command slots of one domain held for one caller; dropping it returns
// the slots not used. Borrows the budget, which must outlive it.
class GitCommandReservation {
 public:
  GitCommandReservation(GitCommandReservation&& o) noexcept;
  GitCommandReservation& operator=(GitCommandReservation&&) = delete;
  GitCommandReservation(const GitCommandReservation&) = delete;
  ~GitCommandReservation();

  // Turns one reserved slot into an admitted command; with no slot left it
  // is an ordinary non-speculative admission.
  BudgetAdmission admit();
  BudgetAdmission admit_at(BudgetClock::time_point now);

  const std::string& domain() const { return domain_; }
  std::uint32_t slots() const { return slots_; }

 private:
  friend class GitCommandBudget;
  GitCommandReservation(GitCommandBudget& budget, std::string domain, std::uint32_t slots)
      : budget_(&budget), domain_(std::move(domain)), slots_(slots) {}

  GitCommandBudget* budget_;
  std::string domain_;
  std::uint32_t slots_;
};

class GitCommandBudget {
 public:
  GitCommandBudget() = default;
  GitCommandBudget(const GitCommandBudget&) = delete;
  GitCommandBudget& operator=(const GitCommandBudget&) = delete;

  // Admits one command of `domain` started at `now`.
  BudgetAdmission admit_at(std::string_view domain, bool speculative, BudgetClock::time_point now);

  // Reserves two slots; the deferral's retry_after is left for the caller.
  std::expected<GitCommandReservation, GitBudgetDeferred> reserve_pair(std::string_view domain);
  std::expected<GitCommandReservation, GitBudgetDeferred> reserve_pair_at(std::string_view domain,
                                                                          BudgetClock::time_point now);

  // The remote answered with a rate limit: pause the domain for 60 s.
  void rate_limited(std::string_view domain);
  void rate_limited_at(std::string_view domain, BudgetClock::time_point now);

  // How long to wait before trying the domain again; nothing when unknown.
  std::optional<BudgetClock::duration> retry_after(std::string_view domain) const;
  std::optional<BudgetClock::duration> retry_after_at(std::string_view domain, BudgetClock::time_point now) const;

  // Domains with a record (tests and diagnostics).
  std::size_t tracked_domains() const;

 private:
  friend class GitCommandReservation;

  struct Admitted {
    BudgetClock::time_point at;
    bool speculative = false;
  };
  struct DomainBudget {
    std::deque<Admitted> window;  // oldest first
    std::optional<BudgetClock::time_point> cooldown_until;
    std::size_t reserved = 0;
  };

  static void prune(DomainBudget& d, BudgetClock::time_point now);
  static bool cooling(const DomainBudget& d, BudgetClock::time_point now) {
    return d.cooldown_until && now < *d.cooldown_until;
  }
  BudgetAdmission admit_reserved(GitCommandReservation& r, BudgetClock::time_point now);
  void release(const std::string& domain, std::size_t slots);

  mutable std::mutex mu_;
  std::map<std::string, DomainBudget, std::less<>> domains_;  // guarded by mu_
};

// Does git's error output say the remote rate-limited the request?
bool is_rate_limit_error(std::string_view stderr_text);

}  // namespace vesk::purgatory::sync
