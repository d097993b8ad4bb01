#pragma once
// The filters that ask remote relays for our repositories' events, in
// layers: every announcement (kind 30617); the state events (kind 30618) of
// our repositories; events referencing one of our repositories by
// coordinate; events referencing one of our root events by id. Tag-value
// lists are cut so that none passes 32768 bytes of JSON. Every builder
// orders its input first (byte order; root ids as lowercase hex), so equal
// inputs give the same filters in the same order.
//
// Plain builders return filters; tiered builders pair each with the
// CoverageTier by which the sync manager decides what auxiliary live
// coverage fits a relay's subscription budget (lower is more important).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/nostr/filter.hpp"
#include "src/sync/manager/sync_state.hpp"

namespace vesk::sync {

using Since = std::optional<platform::nostr::Timestamp>;

inline constexpr std::size_t kMaxTagValueBytes = 32768;

enum class CoverageTier : std::uint8_t {
  Essential = 0,
  RootComments = 1,
  Secondary = 2,
  DescendantDirect = 3,
  DescendantQuotes = 4,
  DescendantRootComments = 5,
};

struct TieredFilter {
  platform::nostr::Filter filter;
  CoverageTier tier = CoverageTier::Essential;
  friend bool operator==(const TieredFilter&, const TieredFilter&) = default;
};

// (tier, single-letter tag) pairs in emission order.
using CoverageTag = std::pair<CoverageTier, char>;
using TagTable = std::span<const CoverageTag>;

inline constexpr std::array<CoverageTag, 3> kRepoCoreTags = {
    {{CoverageTier::Essential, 'a'}, {CoverageTier::Secondary, 'A'}, {CoverageTier::Secondary, 'q'}}};
inline constexpr std::array<CoverageTag, 3> kRepoDescendantTags = {{{CoverageTier::DescendantDirect, 'a'},
                                                                    {CoverageTier::DescendantQuotes, 'q'},
                                                                    {CoverageTier::DescendantRootComments, 'A'}}};
inline constexpr std::array<CoverageTag, 3> kRootCoreTags = {
    {{CoverageTier::Essential, 'e'}, {CoverageTier::RootComments, 'E'}, {CoverageTier::Secondary, 'q'}}};
inline constexpr std::array<CoverageTag, 3> kRootDescendantTags = {{{CoverageTier::DescendantDirect, 'e'},
                                                                    {CoverageTier::DescendantQuotes, 'q'},
                                                                    {CoverageTier::DescendantRootComments, 'E'}}};

// Consecutive runs of the values whose cost (length + 3 for the quotes and
// comma) stays within kMaxTagValueBytes; a value costing more forms a run
// of its own. Views into `values`.
std::vector<std::span<const std::string>> chunk_values_by_bytes(std::span<const std::string> values);

// Layer 1: kind 30617.
platform::nostr::Filter build_announcement_filter(Since since);
// Kind 30618 with "#d" = the identifiers of the coordinates (equal
// identifiers of different owners once), one filter per chunk.
std::vector<platform::nostr::Filter> state_event_filters_for_our_repos(const RepoCoordinates& coordinates,
                                                                       Since since);
// Layer 2: per chunk of coordinates, "#a", "#A" and "#q".
std::vector<platform::nostr::Filter> tagged_one_of_our_repo_event_filters(const RepoCoordinates& coordinates,
                                                                          Since since);
// Layer 3: per chunk of root ids, "#e", "#E" and "#q".
std::vector<platform::nostr::Filter> tagged_one_of_our_root_event_filters(const RootEventIds& roots, Since since);
// The same for ids in any order, repeats allowed.
std::vector<platform::nostr::Filter> root_event_filters_for_ids(std::vector<platform::nostr::EventId> roots,
                                                                Since since);
// root_event_filters_for_ids a chunk at a time, for a caller that sends one
// chunk's filters before it makes the next: each chunk then reuses the
// memory the one before it freed, rather than all being held at once.
class RootEventFilterChunks {
 public:
  RootEventFilterChunks(std::vector<platform::nostr::EventId> roots, Since since);
  RootEventFilterChunks(const RootEventFilterChunks&) = delete;
  RootEventFilterChunks& operator=(const RootEventFilterChunks&) = delete;

  std::size_t size() const { return chunks_.size(); }
  // The "#e", "#E" and "#q" filters of chunk i, which gives up its ids:
  // each chunk is taken once.
  std::vector<platform::nostr::Filter> take(std::size_t i);

 private:
  std::vector<std::string> ordered_;
  std::vector<std::span<const std::string>> chunks_;
  Since since_;
};
// State filters of both repository sets, layer 2 of the full ones, layer 3
// of the roots.
std::vector<platform::nostr::Filter> build_sync_level_aware_filters(const RepoCoordinates& full,
                                                                    const RepoCoordinates& state_only,
                                                                    const RootEventIds& roots, Since since);

// For each (tier, tag) of the table, every chunk of the (ordered) values:
// grouped by tag, unlike the plain builders.
std::vector<TieredFilter> tiered_tagged_filters(std::span<const std::string> values, TagTable table, Since since);
std::vector<TieredFilter> tiered_repo_event_filters(const RepoCoordinates& coordinates, bool descendant,
                                                    Since since);
std::vector<TieredFilter> tiered_root_event_filters(const RootEventIds& roots, bool descendant, Since since);
// State filters of both repository sets plus only the Essential ("#a",
// "#e") filters of layers 2 and 3.
std::vector<platform::nostr::Filter> build_essential_live_filters(const RepoCoordinates& full,
                                                                  const RepoCoordinates& state_only,
                                                                  const RootEventIds& roots, Since since);
// The non-Essential core coverage ordered by tier: "#E" of the roots, then
// "#q" of the roots, "#A" and "#q" of the repositories.
std::vector<TieredFilter> tiered_auxiliary_core_filters(const RepoCoordinates& full, const RootEventIds& roots,
                                                        Since since);

inline constexpr std::size_t kMaxReqGroupJsonBytes = 98304;

// The filters cut into REQ-sized groups in input order: a group closes
// before a filter when it holds `max_filters` already or the filter's
// compact JSON would take the group past kMaxReqGroupJsonBytes; a filter
// longer than that alone is a group of its own.
std::vector<std::vector<platform::nostr::Filter>> group_filters_for_req_with_max(
    const std::vector<platform::nostr::Filter>& filters, std::size_t max_filters);
// The same, moving the filters into their groups.
std::vector<std::vector<platform::nostr::Filter>> group_filters_for_req_with_max(
    std::vector<platform::nostr::Filter>&& filters, std::size_t max_filters);
// How many groups group_filters_for_req_with_max makes, without making them.
std::size_t req_group_count(const std::vector<platform::nostr::Filter>& filters, std::size_t max_filters);

}  // namespace vesk::sync
