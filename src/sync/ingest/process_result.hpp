#pragma once
// What became of one synced event: the single value every run of the
// synced-event pipeline ends in, its label for logs and metrics, and whether
// an event delivered for a hydration or recovery request counts as obtained.
// Unrelated to vesk::git::sync::ProcessResult (the promotion pass).
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/nostr/types.hpp"
#include "src/sync/ingest/event_pipeline_window.hpp"

namespace vesk::sync {

class RejectedEventsIndex;

// How the write policy refused an event. Cached is never the answer of a
// classification: it marks an announcement or state event the refused-events
// index already knew, which was therefore not put to the policy again.
enum class RejectionCategory : std::uint8_t { Blocked, Invalid, Restricted, Error, Other, Cached };

class ProcessResult {
 public:
  enum class Kind : std::uint8_t { Saved, Duplicate, Purgatory, Tombstoned, Rejected, PersistenceError };

  static constexpr ProcessResult saved() { return ProcessResult(Kind::Saved); }
  static constexpr ProcessResult duplicate() { return ProcessResult(Kind::Duplicate); }
  // Held by this run, waiting for its git data.
  static constexpr ProcessResult purgatory() { return ProcessResult(Kind::Purgatory); }
  // A copy of an event purgatory held already. It counts as purgatory()
  // everywhere (and compares equal to it); only newly_held() tells them
  // apart, so that a copy queues no fetch.
  static constexpr ProcessResult already_held() {
    return ProcessResult(Kind::Purgatory, RejectionCategory::Other, true);
  }
  static constexpr ProcessResult tombstoned() { return ProcessResult(Kind::Tombstoned); }
  static constexpr ProcessResult persistence_error() { return ProcessResult(Kind::PersistenceError); }
  static constexpr ProcessResult rejected(RejectionCategory category) {
    return ProcessResult(Kind::Rejected, category);
  }

  constexpr Kind kind() const { return kind_; }
  // Present exactly for Rejected.
  constexpr std::optional<RejectionCategory> category() const {
    if (kind_ != Kind::Rejected) return std::nullopt;
    return category_;
  }
  constexpr bool is_rejected(RejectionCategory category) const {
    return kind_ == Kind::Rejected && category_ == category;
  }
  // Purgatory took the event in this run (not an earlier copy of it).
  constexpr bool newly_held() const { return kind_ == Kind::Purgatory && !already_held_; }

  // "saved", "duplicate", "purgatory", "tombstoned", "rejected_blocked",
  // "rejected_invalid", "rejected_restricted", "rejected_error",
  // "rejected_other", "rejected_cached" or "persistence_error".
  std::string_view hydration_outcome() const;

  // Whether the event counts as obtained. A Restricted refusal counts only
  // while the index holds the event waiting for what it depends on: it will
  // be judged again once that arrives, so asking the relay again gains
  // nothing.
  bool is_hydration_accounted(const platform::nostr::EventId& id, const RejectedEventsIndex& index) const;

  // Refused events, whatever the category, count as one in the throughput
  // window.
  PipelineOutcome pipeline_outcome() const;

  // Settled results leave nothing to retry: the event is stored, held, gone
  // for good or refused for a reason that a later dependency cannot change.
  // The others (Restricted, Error, Other, PersistenceError) keep a refused
  // entry where it is.
  bool settles_refused_entry() const;

  friend constexpr bool operator==(const ProcessResult& a, const ProcessResult& b) {
    return a.kind_ == b.kind_ && (a.kind_ != Kind::Rejected || a.category_ == b.category_);
  }

 private:
  constexpr explicit ProcessResult(Kind kind, RejectionCategory category = RejectionCategory::Other,
                                   bool already_held = false)
      : kind_(kind), category_(category), already_held_(already_held) {}

  Kind kind_;
  RejectionCategory category_;
  bool already_held_;
};

// The result of a write-policy answer that did not let the pipeline store
// the event: its NIP-01 prefix, its message and its ok flag.
ProcessResult classify_policy_result(std::string_view prefix, std::string_view message, bool ok);

}  // namespace vesk::sync
