// The read side of the tombstone store that works on many requests at once:
// listing every request, records for lists of payloads with a bounded
// number of queries, and the requests that could cover an incoming event.
// Nothing here takes the lifecycle lock or writes.
#include <algorithm>
#include <unordered_map>

#include "src/nostr/lifecycle/tombstones.hpp"
#include "src/nostr/lifecycle/tombstones_internal.hpp"

namespace vesk::nostr::lifecycle {

namespace asio = boost::asio;
namespace pn = platform::nostr;
using tombstones_detail::database_failure;

namespace {

constexpr std::size_t kMatchedChunk = 256;

using Groups = std::unordered_map<pn::EventId, std::vector<pn::Event>>;

// Metadata by the request its first `e` tag names; unreadable ones dropped.
Groups group_by_request(corvex::Events metadata) {
  Groups groups;
  for (auto& event : metadata)
    if (auto named = tombstones_detail::named_request(event)) groups[*named].push_back(std::move(event));
  return groups;
}

// A group is used once: a payload listed twice gets nothing the second time.
void append_records(const std::vector<pn::Event>& payloads, Groups& groups, Tombstones::Records& out) {
  for (const auto& payload : payloads) {
    std::vector<pn::Event> group;
    if (auto it = groups.find(payload.id); it != groups.end()) {
      group = std::move(it->second);
      groups.erase(it);
    }
    if (auto record = Tombstones::lifecycle_record_from_metadata(payload, group)) out.push_back(std::move(*record));
  }
}

bool has_tag_value(const pn::Event& event, std::string_view name, std::string_view value) {
  return std::any_of(event.tags.begin(), event.tags.end(),
                     [&](const pn::Tag& tag) { return tag.size() >= 2 && tag[0] == name && tag[1] == value; });
}

// The key field of "kind:author:d".
std::optional<std::string_view> coordinate_author(std::string_view coordinate) {
  auto first = coordinate.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  auto rest = coordinate.substr(first + 1);
  return rest.substr(0, rest.find(':'));
}

}  // namespace

asio::awaitable<platform::Result<std::vector<pn::Event>>> Tombstones::request_payloads() const {
  std::vector<pn::Event> payloads;
  for (pn::Kind kind : {pn::Kind{5}, pn::Kind{62}}) {
    pn::Filter filter;
    filter.add_kind(kind);
    auto found = co_await db_->query(std::move(filter));
    if (!found) co_return database_failure("Failed to list tombstone request payloads", found.error());
    for (auto& event : *found) payloads.push_back(std::move(event));
  }
  std::sort(payloads.begin(), payloads.end(), [](const pn::Event& a, const pn::Event& b) { return a.id < b.id; });
  payloads.erase(std::unique(payloads.begin(), payloads.end(),
                             [](const pn::Event& a, const pn::Event& b) { return a.id == b.id; }),
                 payloads.end());
  co_return payloads;
}

asio::awaitable<platform::Result<Tombstones::Records>> Tombstones::lifecycle_records_for_payloads_result(
    std::vector<pn::Event> payloads) const {
  auto filter = tombstones_detail::metadata_filter();
  auto all = co_await db_->query(std::move(filter));
  if (!all) co_return database_failure("Failed to enumerate tombstone metadata", all.error());
  auto groups = group_by_request(std::move(*all));
  Records records;
  append_records(payloads, groups, records);
  tombstones_detail::sort_records(records);
  co_return records;
}

asio::awaitable<platform::Result<Tombstones::Records>> Tombstones::lifecycle_records_result() const {
  VESK_CO_TRY(auto payloads, co_await request_payloads());
  auto records = co_await lifecycle_records_for_payloads_result(std::move(payloads));
  co_return records;
}

asio::awaitable<platform::Result<Tombstones::Records>> Tombstones::lifecycle_records_for_matched_payloads_result(
    std::vector<pn::Event> payloads) const {
  Records records;
  for (std::size_t start = 0; start < payloads.size(); start += kMatchedChunk) {
    const std::size_t end = std::min(payloads.size(), start + kMatchedChunk);
    std::vector<pn::Event> chunk(std::make_move_iterator(payloads.begin() + static_cast<std::ptrdiff_t>(start)),
                                 std::make_move_iterator(payloads.begin() + static_cast<std::ptrdiff_t>(end)));
    auto filter = tombstones_detail::metadata_filter();
    for (const auto& payload : chunk) filter.add_tag('e', payload.id.hex());
    auto found = co_await db_->query(std::move(filter));
    if (!found) co_return database_failure("Failed to query matched tombstone lifecycle metadata", found.error());
    auto groups = group_by_request(std::move(*found));
    append_records(chunk, groups, records);
  }
  tombstones_detail::sort_records(records);
  co_return records;
}

asio::awaitable<platform::Result<Tombstones::Records>> Tombstones::lifecycle_candidates(pn::Filter filter,
                                                                                  Predicate predicate) const {
  auto found = co_await db_->query(std::move(filter));
  if (!found) co_return database_failure("Failed to query tombstone candidates", found.error());
  // The predicate repeats the filter, so a store that returns more than the
  // filter asks for cannot make a false candidate.
  std::vector<pn::Event> matching;
  for (auto& event : *found)
    if (predicate(event)) matching.push_back(std::move(event));
  VESK_CO_TRY(auto records, co_await lifecycle_records_for_matched_payloads_result(std::move(matching)));
  std::erase_if(records, [](const RequestLifecycleRecord& r) {
    return r.classification != RequestClassification::LocallyActionable;
  });
  co_return records;
}

asio::awaitable<platform::Result<Tombstones::Records>> Tombstones::vanish_candidates(pn::PublicKey author) const {
  VESK_CO_TRY(bool any, co_await may_hold_requests_by(author));
  if (!any) co_return Records{};
  pn::Filter filter;
  filter.add_kind(62).add_author(author);
  Predicate predicate = [author](const pn::Event& payload) { return payload.kind == 62 && payload.pubkey == author; };
  auto candidates = co_await lifecycle_candidates(std::move(filter), std::move(predicate));
  co_return candidates;
}

asio::awaitable<platform::Result<Tombstones::Records>> Tombstones::event_deletion_candidates(
    pn::EventId event_id, pn::PublicKey author) const {
  VESK_CO_TRY(bool any, co_await may_hold_requests_by(author));
  if (!any) co_return Records{};
  pn::Filter filter;
  filter.add_kind(5).add_author(author).add_tag('e', event_id.hex());
  Predicate predicate = [author, id_hex = event_id.hex()](const pn::Event& payload) {
    return payload.kind == 5 && payload.pubkey == author && has_tag_value(payload, "e", id_hex);
  };
  auto candidates = co_await lifecycle_candidates(std::move(filter), std::move(predicate));
  co_return candidates;
}

asio::awaitable<platform::Result<Tombstones::Records>> Tombstones::coordinate_deletion_candidates(
    std::string coordinate, pn::Timestamp created_at) const {
  // Only a request by the coordinate's author can match.
  const auto author_hex = coordinate_author(coordinate);
  if (!author_hex) co_return Records{};
  auto author = pn::PublicKey::from_hex(*author_hex);
  if (!author) co_return Records{};
  VESK_CO_TRY(bool any, co_await may_hold_requests_by(*author));
  if (!any) co_return Records{};
  pn::Filter filter;
  filter.add_kind(5).add_tag('a', coordinate);
  // Only the coordinate's own author may delete it, and a request covers
  // only versions created up to its own time.
  Predicate predicate = [coordinate, created_at](const pn::Event& payload) {
    auto author = coordinate_author(coordinate);
    return payload.kind == 5 && payload.created_at >= created_at && author && payload.pubkey.hex() == *author &&
           has_tag_value(payload, "a", coordinate);
  };
  auto candidates = co_await lifecycle_candidates(std::move(filter), std::move(predicate));
  co_return candidates;
}

}  // namespace vesk::nostr::lifecycle
