/*
 * Cycles through groups of filters, one request at a time, and moves on only after a success.
 * next_request changes nothing itself: the caller stores what it sent in in_flight, and
 * mark_completed later clears that and advances the cursor. refresh rebuilds the groups when the
 * filters change; cursors and fingerprints are kept parallel, so progress is carried over by
 * content, not by position.
 */
#include "src/sync/planning/descendant_rotation.hpp"

#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "src/sync/planning/filters.hpp"

namespace vesk::sync {

namespace pn = platform::nostr;

MonoDuration descendant_rotation_delay() {
  const char* test = std::getenv("VESK_TEST");
  if (test != nullptr && std::strcmp(test, "1") == 0) return std::chrono::seconds(1);
  return std::chrono::seconds(60);
}

std::string filter_group_fingerprint(const std::vector<pn::Filter>& group) {
  std::string out;
  for (std::size_t i = 0; i < group.size(); ++i) {
    if (i > 0) out.push_back('\n');
    group[i].append_json(out);
  }
  return out;
}

std::vector<std::string> rotation_fingerprint(const std::vector<pn::Filter>& filters, std::size_t max_filters) {
  std::vector<std::string> out;
  for (const auto& group : group_filters_for_req_with_max(filters, max_filters))
    out.push_back(filter_group_fingerprint(group));
  return out;
}

std::optional<DescendantRequest> DescendantSyncRotation::next_request(pn::Timestamp until, MonoTime now) const {
  if (in_flight || cursors.empty()) return std::nullopt;
  if (next_due && now < *next_due) return std::nullopt;
  DescendantRequest request;
  request.cursor_index = cursor % cursors.size();
  request.until = until;
  const DescendantFilterCursor& c = cursors[request.cursor_index];
  request.filters = c.filters;
  for (auto& filter : request.filters) {
    // The overlap is clamped at zero: a last_until of 1000 gives since 100, one of 500 gives 0. A
    // group that has not succeeded yet keeps the since its filters came with.
    if (c.last_until)
      filter.since = *c.last_until > kDescendantResumeOverlapSecs ? *c.last_until - kDescendantResumeOverlapSecs : 0;
    filter.until = until;
  }
  return request;
}

bool DescendantSyncRotation::mark_completed(std::uint64_t batch_id, bool success, MonoTime now) {
  if (!in_flight || in_flight->batch_id != batch_id) return false;
  const InFlight done = *in_flight;
  in_flight.reset();
  bool wrapped = false;
  if (success) {
    if (done.cursor_index < cursors.size()) cursors[done.cursor_index].last_until = done.until;
    const std::size_t next = done.cursor_index + 1;
    wrapped = cursors.empty() || next >= cursors.size();
    cursor = wrapped ? 0 : next;
  }
  // A failure leaves the cursor in place, so the same group is retried after the delay. With three
  // groups, success on 0 or 1 lets the next go at once; success on 2 wraps to 0 and waits.
  if (!success || wrapped) next_due = now + descendant_rotation_delay();
  return true;
}

void DescendantSyncRotation::refresh(const std::vector<pn::Filter>& filters, std::size_t max_filters) {
  std::unordered_map<std::string, std::optional<pn::Timestamp>> kept;
  for (std::size_t i = 0; i < cursors.size() && i < fingerprints.size(); ++i)
    kept[fingerprints[i]] = cursors[i].last_until;
  std::vector<DescendantFilterCursor> fresh;
  std::vector<std::string> prints;
  for (auto& group : group_filters_for_req_with_max(filters, max_filters)) {
    // Taken before the group is moved into the cursor below.
    std::string print = filter_group_fingerprint(group);
    DescendantFilterCursor c;
    if (auto it = kept.find(print); it != kept.end()) c.last_until = it->second;
    c.filters = std::move(group);
    fresh.push_back(std::move(c));
    prints.push_back(std::move(print));
  }
  cursors = std::move(fresh);
  fingerprints = std::move(prints);
  cursor = 0;
  in_flight.reset();
  next_due.reset();
}

}  // namespace vesk::sync
