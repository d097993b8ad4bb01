#pragma once
// The quarantine `git receive-pack` makes for the pack it receives: a
// directory "tmp_objdir-incoming-<random>" in the object directory it writes
// to (the family's objects, or the view's own for a staged push). git
// removes it when it ends on its own, also when its input ends early; git
// killed by a signal leaves it, partial pack and all, and nothing else ever
// reads it. A push that ended early removes what its git left
// (PushQuarantine); the start-up sweep (quarantine_sweep.hpp) removes what a
// crash left. Everything here is blocking file work: call it from the
// blocking pool.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::git::storage {

inline constexpr std::string_view kIncomingQuarantinePrefix = "tmp_objdir-incoming-";

struct RemovedQuarantines {
  std::size_t count = 0;
  std::uintmax_t bytes = 0;  // of the files they held
};

// The quarantines in the object directory `objects` (real directories whose
// name starts with the prefix); none when it cannot be read.
std::vector<std::filesystem::path> incoming_quarantines(const std::filesystem::path& objects);

// Removes the quarantine `dir` and all it holds, counting it into `removed`;
// a failure is logged at WARN and leaves it uncounted.
void remove_quarantine(const std::filesystem::path& dir, RemovedQuarantines& removed);

// One `git receive-pack` writing into an object directory, from before git
// starts until the push has ended. Which quarantine is this push's: git
// names it at random and tells no one, so it is the one that appeared in the
// directory while this push was the only receive-pack writing there (a
// thin view's pushes hold the family write lease, so that is the rule).
// When another receive-pack wrote into the same directory meanwhile, this
// push removes nothing: the other's quarantine may still be in use.
class PushQuarantine {
 public:
  // Before git starts: counts the push in as a writer of `objects` and notes
  // the quarantines already there.
  static PushQuarantine begin(std::filesystem::path objects);

  PushQuarantine(PushQuarantine&& other) noexcept;
  PushQuarantine& operator=(PushQuarantine&&) = delete;
  PushQuarantine(const PushQuarantine&) = delete;
  PushQuarantine& operator=(const PushQuarantine&) = delete;
  // Counts the push out.
  ~PushQuarantine();

  // Once git has ended (reaped): removes the quarantines that appeared since
  // begin, unless another receive-pack has written into the directory since.
  RemovedQuarantines remove_left_behind();

  const std::filesystem::path& objects() const { return objects_; }

 private:
  PushQuarantine(std::filesystem::path objects, std::string key, std::uint64_t epoch);
  // No other receive-pack is writing into the directory, nor started since
  // this one.
  bool alone() const;

  std::filesystem::path objects_;
  std::string key_;  // the directory's entry among the writers; empty once moved from
  std::uint64_t epoch_ = 0;
  std::set<std::string> before_;
};

}  // namespace vesk::git::storage
