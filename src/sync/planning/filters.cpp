/*
 * Turns sets of repository coordinates and root event ids into Nostr filters and packs filters
 * into REQ groups. Tag values are sorted first, so that equal sets give equal filters whatever
 * order they iterate in, then cut by size into chunks, each of which yields one filter per tag
 * letter. Plain builders return bare filters; tiered ones attach a CoverageTier, by which the
 * essential filters are separated from the auxiliary ones. Grouping is a separate last step with
 * its own limits on count and JSON size, and it keeps the filters' order.
 */
#include "src/sync/planning/filters.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "platform/base/log.hpp"
#include "src/nostr/events/announcement.hpp"
#include "src/nostr/events/state.hpp"

namespace vesk::sync {

namespace pn = platform::nostr;
using platform::log::field;

namespace {

constexpr const char* kTarget = "vesk_quorl::sync::filters";

std::vector<std::string> sorted(const RepoCoordinates& values) {
  std::vector<std::string> out(values.begin(), values.end());
  std::sort(out.begin(), out.end());
  return out;
}

// Byte order of two ids, a word at a time.
bool id_before(const pn::EventId& a, const pn::EventId& b) {
  for (std::size_t i = 0; i < pn::EventId::size; i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a.bytes.data() + i, 8);
    std::memcpy(&y, b.bytes.data() + i, 8);
    if (x != y) {
      // On a little-endian machine the first byte loaded weighs least, so the words are swapped to
      // make it weigh most. Bytes 01 00 … 00 and 00 … 00 02 load as 1 and a huge number; swapped,
      // the second is the smaller, as byte order demands.
      if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(x) < __builtin_bswap64(y);
      return x < y;
    }
  }
  return false;
}

std::vector<std::string> sorted_hex(std::vector<pn::EventId> bytes) {
  // Lower-case hex sorts as the bytes do, and bytes compare faster: small
  // keys of an id's first eight bytes as a number sort faster still than
  // the ids, which are compared whole only when those bytes are equal.
  struct Key {
    std::uint64_t prefix;
    // Position in bytes, so the sort moves these small keys while the ids stay where they are.
    std::size_t index;
  };
  std::vector<Key> keys(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::uint64_t x;
    std::memcpy(&x, bytes[i].bytes.data(), 8);
    if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap64(x);
    keys[i] = Key{x, i};
  }
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return id_before(bytes[a.index], bytes[b.index]);
  });
  std::vector<std::string> out;
  out.reserve(bytes.size());
  const pn::EventId* last = nullptr;
  for (const auto& k : keys) {
    const pn::EventId& id = bytes[k.index];
    // Equal ids are neighbours after the sort, so comparing with the last one written is enough to
    // drop duplicates.
    if (last != nullptr && *last == id) continue;
    out.push_back(id.hex());
    last = &id;
  }
  return out;
}

std::vector<std::string> sorted_hex(const RootEventIds& ids) {
  return sorted_hex(std::vector<pn::EventId>(ids.begin(), ids.end()));
}

pn::Filter tag_filter(char letter, std::span<const std::string> values, Since since) {
  pn::Filter f;
  auto& set = f.tags[letter];
  set.insert(values.begin(), values.end());
  f.since = since;
  return f;
}

// Per chunk of the ordered values, one filter for each letter in turn; the
// later letters copy the first one's values, which is cheaper than sorting
// them in again.
std::vector<pn::Filter> tags_per_chunk(const std::vector<std::span<const std::string>>& chunks,
                                       std::span<const char> letters, Since since) {
  std::vector<pn::Filter> out;
  out.reserve(chunks.size() * letters.size());
  for (auto chunk : chunks) {
    const std::size_t first = out.size();
    for (std::size_t i = 0; i < letters.size(); ++i) {
      if (i == 0) {
        out.push_back(tag_filter(letters[0], chunk, since));
        continue;
      }
      pn::Filter f;
      // Each filter from tag_filter holds exactly one tag, so begin() is the first letter's value
      // set. It is reached by index, which stays valid as the vector grows.
      f.tags[letters[i]] = out[first].tags.begin()->second;
      f.since = since;
      out.push_back(std::move(f));
    }
  }
  return out;
}

RepoCoordinates repo_union(const RepoCoordinates& a, const RepoCoordinates& b) {
  RepoCoordinates out = a;
  out.insert(b.begin(), b.end());
  return out;
}

std::vector<pn::Filter> essential_only(std::vector<TieredFilter> tiered) {
  std::vector<pn::Filter> out;
  for (auto& t : tiered)
    if (t.tier == CoverageTier::Essential) out.push_back(std::move(t.filter));
  return out;
}

std::string join(std::span<const std::string> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + values[i];
  return out + "]";
}

std::string since_text(Since since) { return since ? std::to_string(*since) : "none"; }

}  // namespace

// Cuts the values, in order, into runs whose cost stays within kMaxTagValueBytes. The chunks are
// views into the caller's strings, which must outlive them. No values give no chunks.
std::vector<std::span<const std::string>> chunk_values_by_bytes(std::span<const std::string> values) {
  std::vector<std::span<const std::string>> chunks;
  std::size_t start = 0;
  std::size_t total = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The 3 covers two quotes and a comma in JSON. A 64-character hex id costs 67, so under a
    // limit of 140 two would fit (134) and a third would open a new chunk.
    const std::size_t cost = values[i].size() + 3;
    // Requiring i > start gives a value that exceeds the limit by itself a chunk of its own,
    // rather than an empty chunk before it.
    if (i > start && total + cost > kMaxTagValueBytes) {
      chunks.push_back(values.subspan(start, i - start));
      start = i;
      total = 0;
    }
    total += cost;
  }
  if (start < values.size()) chunks.push_back(values.subspan(start));
  return chunks;
}

pn::Filter build_announcement_filter(Since since) {
  pn::Filter f;
  f.add_kind(nostr::events::kRepositoryAnnouncementKind);
  f.since = since;
  return f;
}

std::vector<pn::Filter> state_event_filters_for_our_repos(const RepoCoordinates& coordinates, Since since) {
  // A set, so repositories of different authors that share an identifier add it once; the filters
  // below match by identifier and not by author.
  RepoCoordinates identifiers;
  for (const auto& coordinate : coordinates) {
    const auto first = coordinate.find(':');
    if (first == std::string::npos) continue;
    const auto second = coordinate.find(':', first + 1);
    if (second == std::string::npos) continue;
    const auto third = coordinate.find(':', second + 1);
    // Takes the text between the second and third colon, or up to the end: both "1:ab:demo" and
    // "1:ab:demo:x" give "demo". Coordinates with fewer than two colons were skipped above.
    identifiers.insert(coordinate.substr(second + 1, third == std::string::npos ? std::string::npos : third - second - 1));
  }
  const auto ordered = sorted(identifiers);
  std::vector<pn::Filter> out;
  for (auto chunk : chunk_values_by_bytes(ordered)) {
    pn::Filter f = tag_filter('d', chunk, since);
    f.add_kind(nostr::events::kRepositoryStateKind);
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<pn::Filter> tagged_one_of_our_repo_event_filters(const RepoCoordinates& coordinates, Since since) {
  static constexpr std::array<char, 3> kLetters = {'a', 'A', 'q'};
  const auto ordered = sorted(coordinates);
  // Filters come out chunk by chunk, with the three letters of one chunk next to each other.
  return tags_per_chunk(chunk_values_by_bytes(ordered), kLetters, since);
}

RootEventFilterChunks::RootEventFilterChunks(std::vector<pn::EventId> roots, Since since)
    : ordered_(sorted_hex(std::move(roots))), since_(since) {
  if (ordered_.empty()) return;
  VESK_LOG_DEBUG(kTarget, "Building Layer 3 filters for root events", field("root_event_count", ordered_.size()),
                 field("root_event_ids", join(ordered_)), field("since", since_text(since_)));
  // The chunks point into ordered_, so its strings must stay in place from here on.
  chunks_ = chunk_values_by_bytes(ordered_);
}

// The chunk's strings are moved into its "#e" set, which "#E" and "#q" then
// copy.
std::vector<pn::Filter> RootEventFilterChunks::take(std::size_t i) {
  // The chunk only offers const access, so its offset within ordered_ is used to get an iterator
  // through which the strings can be moved.
  const auto begin = ordered_.begin() + (chunks_[i].data() - ordered_.data());
  pn::Filter e;
  auto& values = e.tags['e'];
  // The strings arrive in ascending order, so the end() hint is right each time and the set is
  // filled without searching. Moving empties this part of ordered_, so a chunk is to be taken only
  // once.
  for (auto it = begin; it != begin + static_cast<std::ptrdiff_t>(chunks_[i].size()); ++it)
    values.insert(values.end(), std::move(*it));
  e.since = since_;
  pn::Filter upper;
  upper.tags['E'] = values;
  upper.since = since_;
  pn::Filter quote;
  quote.tags['q'] = values;
  quote.since = since_;
  VESK_LOG_DEBUG(kTarget, "Created Layer 3 filter chunk", field("chunk_idx", i), field("chunk_size", values.size()),
                 field("event_ids_in_chunk", join(std::vector<std::string>(values.begin(), values.end()))),
                 field("filter_e", e.to_json()), field("filter_E", upper.to_json()), field("filter_q", quote.to_json()));
  // Pushed one by one, because a braced initializer list would copy the filters with all their
  // values.
  std::vector<pn::Filter> out;
  out.reserve(3);
  out.push_back(std::move(e));
  out.push_back(std::move(upper));
  out.push_back(std::move(quote));
  return out;
}

namespace {

std::vector<pn::Filter> all_chunks(RootEventFilterChunks& chunks) {
  std::vector<pn::Filter> out;
  out.reserve(3 * chunks.size());
  // Visits each index exactly once, as take() requires.
  for (std::size_t i = 0; i < chunks.size(); ++i)
    for (auto& f : chunks.take(i)) out.push_back(std::move(f));
  return out;
}

}  // namespace

std::vector<pn::Filter> tagged_one_of_our_root_event_filters(const RootEventIds& roots, Since since) {
  RootEventFilterChunks chunks(std::vector<pn::EventId>(roots.begin(), roots.end()), since);
  return all_chunks(chunks);
}

std::vector<pn::Filter> root_event_filters_for_ids(std::vector<pn::EventId> roots, Since since) {
  RootEventFilterChunks chunks(std::move(roots), since);
  return all_chunks(chunks);
}

std::vector<pn::Filter> build_sync_level_aware_filters(const RepoCoordinates& full, const RepoCoordinates& state_only,
                                                       const RootEventIds& roots, Since since) {
  // State-only repositories count here and nowhere else; the tagged filters below are built for
  // the full ones alone.
  auto out = state_event_filters_for_our_repos(repo_union(full, state_only), since);
  for (auto& f : tagged_one_of_our_repo_event_filters(full, since)) out.push_back(std::move(f));
  for (auto& f : tagged_one_of_our_root_event_filters(roots, since)) out.push_back(std::move(f));
  return out;
}

std::vector<TieredFilter> tiered_tagged_filters(std::span<const std::string> values, TagTable table, Since since) {
  const auto chunks = chunk_values_by_bytes(values);
  std::vector<TieredFilter> out;
  // Table order outside, chunks inside: all chunks of the first letter precede those of the
  // second, the reverse of tags_per_chunk. Two table entries over three chunks give six filters.
  for (const auto& [tier, letter] : table)
    for (auto chunk : chunks) out.push_back(TieredFilter{tag_filter(letter, chunk, since), tier});
  return out;
}

std::vector<TieredFilter> tiered_repo_event_filters(const RepoCoordinates& coordinates, bool descendant,
                                                    Since since) {
  // The sorted vector is a temporary that lives until the call has returned; that suffices, as the
  // filters hold copies of the values and not views.
  return tiered_tagged_filters(sorted(coordinates), descendant ? TagTable(kRepoDescendantTags) : TagTable(kRepoCoreTags),
                               since);
}

std::vector<TieredFilter> tiered_root_event_filters(const RootEventIds& roots, bool descendant, Since since) {
  return tiered_tagged_filters(sorted_hex(roots), descendant ? TagTable(kRootDescendantTags) : TagTable(kRootCoreTags),
                               since);
}

// State filters plus the Essential tier of the core tags. tiered_auxiliary_core_filters keeps
// exactly the core tiers dropped here, so the two together cover the core tables without overlap.
std::vector<pn::Filter> build_essential_live_filters(const RepoCoordinates& full, const RepoCoordinates& state_only,
                                                     const RootEventIds& roots, Since since) {
  auto out = state_event_filters_for_our_repos(repo_union(full, state_only), since);
  for (auto& f : essential_only(tiered_repo_event_filters(full, false, since))) out.push_back(std::move(f));
  for (auto& f : essential_only(tiered_root_event_filters(roots, false, since))) out.push_back(std::move(f));
  return out;
}

std::vector<TieredFilter> tiered_auxiliary_core_filters(const RepoCoordinates& full, const RootEventIds& roots,
                                                        Since since) {
  auto out = tiered_root_event_filters(roots, false, since);
  for (auto& t : tiered_repo_event_filters(full, false, since)) out.push_back(std::move(t));
  std::erase_if(out, [](const TieredFilter& t) { return t.tier == CoverageTier::Essential; });
  // Stable, so within one tier the root event filters stay ahead of the repository ones.
  std::stable_sort(out.begin(), out.end(), [](const TieredFilter& a, const TieredFilter& b) { return a.tier < b.tier; });
  return out;
}

namespace {

// Where each group ends (one past its last filter), by the rule of
// group_filters_for_req_with_max; only sizes are needed, never the text.
std::vector<std::size_t> req_group_ends(const std::vector<pn::Filter>& filters, std::size_t max_filters) {
  std::vector<std::size_t> ends;
  std::size_t group_bytes = 0;
  std::size_t group_count = 0;
  for (std::size_t i = 0; i < filters.size(); ++i) {
    const std::size_t bytes = filters[i].json_size();
    // A group is closed before the filter that would break a limit. With max_filters 2, five small
    // filters end at 2, 4 and 5. Requiring group_count > 0 lets a filter above the byte limit form
    // a group by itself and makes a max_filters of 0 behave like 1.
    const bool full = group_count > 0 && (group_count >= max_filters || group_bytes + bytes > kMaxReqGroupJsonBytes);
    if (full) {
      ends.push_back(i);
      group_bytes = 0;
      group_count = 0;
    }
    ++group_count;
    group_bytes += bytes;
  }
  // Closes the last, still open group; with no filters there is none and the result is empty.
  if (group_count > 0) ends.push_back(filters.size());
  return ends;
}

// The groups, copied out of `filters` or moved when it may be taken.
template <class Filters>
std::vector<std::vector<pn::Filter>> group_by_ends(Filters&& filters, const std::vector<std::size_t>& ends) {
  std::vector<std::vector<pn::Filter>> groups(ends.size());
  std::size_t begin = 0;
  for (std::size_t g = 0; g < ends.size(); ++g) {
    auto& group = groups[g];
    group.reserve(ends[g] - begin);
    for (std::size_t i = begin; i < ends[g]; ++i) {
      // Filters&& is an rvalue reference only when the caller passed an rvalue; for a const lvalue
      // the filters are copied and the source stays intact.
      if constexpr (std::is_rvalue_reference_v<Filters&&>) {
        group.push_back(std::move(filters[i]));
      } else {
        group.push_back(filters[i]);
      }
    }
    begin = ends[g];
  }
  return groups;
}

}  // namespace

std::vector<std::vector<pn::Filter>> group_filters_for_req_with_max(const std::vector<pn::Filter>& filters,
                                                                    std::size_t max_filters) {
  return group_by_ends(filters, req_group_ends(filters, max_filters));
}

std::vector<std::vector<pn::Filter>> group_filters_for_req_with_max(std::vector<pn::Filter>&& filters,
                                                                    std::size_t max_filters) {
  // The sizes are measured while the filters still hold their content; grouping then moves them
  // out.
  const auto ends = req_group_ends(filters, max_filters);
  return group_by_ends(std::move(filters), ends);
}

// Uses the same rule as the grouping, so the count equals the number of groups it would form,
// without copying a filter.
std::size_t req_group_count(const std::vector<pn::Filter>& filters, std::size_t max_filters) {
  return req_group_ends(filters, max_filters).size();
}

}  // namespace vesk::sync
