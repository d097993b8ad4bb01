/*
 * Turns the result of a pipeline run into the answers its callers need: a label, a throughput
 * counter, whether the event counts as obtained and whether a refused entry may leave the index.
 * classify_policy_result() builds the value from the write policy's answer, and the methods only
 * read it. The category has meaning for Rejected alone, so hydration_outcome() and
 * settles_refused_entry() deal with the other kinds before they look at it.
 */
#include "src/sync/ingest/process_result.hpp"

#include "src/nostr/lifecycle/deletion/deletion_service.hpp"
#include "src/sync/support/rejected_index.hpp"

namespace vesk::sync {

std::string_view ProcessResult::hydration_outcome() const {
  switch (kind_) {
    case Kind::Saved: return "saved";
    case Kind::Duplicate: return "duplicate";
    case Kind::Purgatory: return "purgatory";
    case Kind::Tombstoned: return "tombstoned";
    case Kind::PersistenceError: return "persistence_error";
    case Kind::Rejected: break;
  }
  switch (category_) {
    case RejectionCategory::Blocked: return "rejected_blocked";
    case RejectionCategory::Invalid: return "rejected_invalid";
    case RejectionCategory::Restricted: return "rejected_restricted";
    case RejectionCategory::Error: return "rejected_error";
    case RejectionCategory::Other: return "rejected_other";
    case RejectionCategory::Cached: return "rejected_cached";
  }
  // Reached only by a category outside the enumerators.
  return "rejected_other";
}

bool ProcessResult::is_hydration_accounted(const platform::nostr::EventId& id, const RejectedEventsIndex& index) const {
  // What settles a refused entry is accounted; a restricted refusal only
  // while it still waits for a dependency.
  if (settles_refused_entry()) return true;
  // The index is asked at each call, so the same Restricted result can be accounted now and no
  // longer once the entry stops waiting.
  return kind_ == Kind::Rejected && category_ == RejectionCategory::Restricted && index.is_dependency_pending(id);
}

PipelineOutcome ProcessResult::pipeline_outcome() const {
  switch (kind_) {
    case Kind::Saved: return PipelineOutcome::Saved;
    case Kind::Duplicate: return PipelineOutcome::Duplicate;
    case Kind::Purgatory: return PipelineOutcome::Purgatory;
    case Kind::Tombstoned: return PipelineOutcome::Tombstoned;
    case Kind::Rejected: return PipelineOutcome::Rejected;
    case Kind::PersistenceError: return PipelineOutcome::PersistenceError;
  }
  return PipelineOutcome::Rejected;
}

bool ProcessResult::settles_refused_entry() const {
  switch (kind_) {
    case Kind::Saved:
    case Kind::Duplicate:
    case Kind::Purgatory:
    case Kind::Tombstoned: return true;
    case Kind::PersistenceError: return false;
    case Kind::Rejected: break;
  }
  return category_ == RejectionCategory::Blocked || category_ == RejectionCategory::Invalid ||
         category_ == RejectionCategory::Cached;
}

ProcessResult classify_policy_result(std::string_view prefix, std::string_view message, bool ok) {
  // Taken without storing: held for its git data, a copy of an event held
  // already (a duplicate whose message names purgatory), or stored already.
  if (ok) {
    // The prefix is tested first: a newly held event whose message also names purgatory would
    // otherwise become already_held(), and reprocessing would queue no fetch for its git data.
    if (prefix == "purgatory") return ProcessResult::purgatory();
    if (message.find("purgatory") != std::string_view::npos) return ProcessResult::already_held();
    return ProcessResult::duplicate();
  }
  // The deletion gate's own texts, whole; anything longer or differently
  // cased is some other refusal.
  namespace deletion = nostr::lifecycle::deletion;
  // Compared before the prefixes, so a deletion text gives Tombstoned, a settled result, whatever
  // prefix came with it.
  if (message == deletion::kDeletedMessage || message == deletion::kVanishedMessage) return ProcessResult::tombstoned();
  if (prefix == "blocked") return ProcessResult::rejected(RejectionCategory::Blocked);
  if (prefix == "invalid") return ProcessResult::rejected(RejectionCategory::Invalid);
  if (prefix == "error") return ProcessResult::rejected(RejectionCategory::Error);
  if (prefix == "restricted") return ProcessResult::rejected(RejectionCategory::Restricted);
  // Prefixes match exactly, so "Blocked", an empty prefix or an unknown one ends here. Other does
  // not settle a refused entry, which then stays in the index.
  return ProcessResult::rejected(RejectionCategory::Other);
}

}  // namespace vesk::sync
