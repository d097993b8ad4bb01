// The synchronous half of NIP-65 discovery and mailbox probing: the state
// operations, the timing table, the overlay helpers and the probe planning.
#include "src/sync/discovery/nip65_discovery.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/base/log.hpp"
#include "src/config/text.hpp"
#include "src/outbound/relay_key.hpp"
#include "src/sync/history/pagination.hpp"
#include "src/sync/planning/filters.hpp"

namespace vesk::sync {

namespace asio = boost::asio;
namespace lg = platform::log;
namespace pn = platform::nostr;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::sync";
constexpr MonoDuration kBackoffCap = std::chrono::seconds(3600);

template <class Map>
bool due_entry(const Map& due_at, const std::string& relay, MonoTime now) {
  auto it = due_at.find(relay);
  return it == due_at.end() || it->second <= now;
}

}  // namespace

// ---- timing

bool discovery_test_mode() {
  const char* test = std::getenv("VESK_TEST");
  return test && std::strcmp(test, "1") == 0;
}

MonoDuration nip65_inventory_interval() { return discovery_test_mode() ? MonoDuration(200ms) : MonoDuration(60s); }

MonoDuration nip65_author_retry_after(bool succeeded, const discovery::AuthorSet& found_authors,
                                      const pn::PublicKey& author) {
  if (succeeded && found_authors.contains(author))
    return discovery_test_mode() ? MonoDuration(2s) : MonoDuration(86400s);
  return discovery_test_mode() ? MonoDuration(500ms) : MonoDuration(300s);
}

MonoDuration discovery_first_backoff() { return discovery_test_mode() ? MonoDuration(500ms) : MonoDuration(300s); }

MonoDuration doubled_backoff(MonoDuration d) {
  if (d.count() > std::numeric_limits<MonoDuration::rep>::max() / 2) return kBackoffCap;
  return std::min(d * 2, kBackoffCap);
}

MonoDuration mailbox_probe_refresh_interval() {
  return discovery_test_mode() ? MonoDuration(2s) : MonoDuration(86400s);
}

// ---- state operations

bool Nip65DiscoveryState::author_query_due(const std::string& relay, const pn::PublicKey& author,
                                           MonoTime now) const {
  if (auto b = discovery_source_backoff.find(relay); b != discovery_source_backoff.end() && b->second.retry_at > now)
    return false;
  auto it = author_query_due_at.find({relay, author});
  return it == author_query_due_at.end() || it->second <= now;
}

bool Nip65DiscoveryState::has_mailbox_scope(const std::string& relay) const {
  return mailbox_root_overlay.contains(relay) || mailbox_repository_overlay.contains(relay);
}

void Nip65DiscoveryState::mailbox_connected(const std::string& relay, MonoTime due_at) {
  if (!has_mailbox_scope(relay) || mailbox_failure_delay.contains(relay)) return;
  mailbox_probe_due_at.insert_or_assign(relay, due_at);
}

void Nip65DiscoveryState::connection_targets(std::unordered_set<std::string>& out) const {
  for (const auto& [author, relays] : author_query_relays) out.insert(relays.begin(), relays.end());
  for (const auto& [relay, ids] : mailbox_root_overlay) out.insert(relay);
  for (const auto& [relay, coordinates] : mailbox_repository_overlay) out.insert(relay);
  out.insert(mailbox_probes_in_flight.begin(), mailbox_probes_in_flight.end());
  for (const auto& [relay, author] : author_queries_in_flight) out.insert(relay);
}

std::size_t Nip65DiscoveryState::mailbox_relay_count() const {
  std::size_t count = mailbox_root_overlay.size();
  for (const auto& [relay, coordinates] : mailbox_repository_overlay)
    if (!mailbox_root_overlay.contains(relay)) ++count;
  return count;
}

MonoDuration Nip65DiscoveryState::mailbox_retry_delay(const std::string& relay, bool succeeded) {
  if (succeeded) {
    mailbox_failure_delay.erase(relay);
    return MonoDuration::zero();
  }
  if (!has_mailbox_scope(relay)) return discovery_first_backoff();
  auto it = mailbox_failure_delay.find(relay);
  if (it == mailbox_failure_delay.end()) {
    const auto first = discovery_first_backoff();
    mailbox_failure_delay.emplace(relay, first);
    return first;
  }
  it->second = doubled_backoff(it->second);
  return it->second;
}

void Nip65DiscoveryState::due_connection_targets(MonoTime now, std::unordered_set<std::string>& out) const {
  for (const auto& [author, relays] : author_query_relays)
    for (const auto& relay : relays)
      if (author_query_due(relay, author, now)) out.insert(relay);
  for (const auto& [relay, author] : author_queries_in_flight) out.insert(relay);
  out.insert(mailbox_probes_in_flight.begin(), mailbox_probes_in_flight.end());
  for (const auto& [relay, ids] : mailbox_root_overlay)
    if (due_entry(mailbox_probe_due_at, relay, now)) out.insert(relay);
  for (const auto& [relay, coordinates] : mailbox_repository_overlay)
    if (due_entry(mailbox_probe_due_at, relay, now)) out.insert(relay);
}

void Nip65DiscoveryState::record_probe_completion(const std::string& relay, std::uint64_t cursor,
                                                  MonoDuration interval, MonoTime now) {
  if (!has_mailbox_scope(relay)) return;
  mailbox_probe_cursor.insert_or_assign(relay, cursor);
  mailbox_probe_due_at.insert_or_assign(relay, now + interval);
}

bool Nip65DiscoveryState::is_query_relay(const std::string& relay) const {
  return std::any_of(author_query_relays.begin(), author_query_relays.end(),
                     [&](const auto& entry) { return entry.second.contains(relay); });
}

MonoDuration Nip65DiscoveryState::record_discovery_outcome(const std::string& relay, bool succeeded, MonoTime now) {
  if (succeeded) {
    discovery_source_backoff.erase(relay);
    return MonoDuration::zero();
  }
  if (!is_query_relay(relay)) return MonoDuration::zero();
  auto it = discovery_source_backoff.find(relay);
  const MonoDuration delay = it == discovery_source_backoff.end() ? discovery_first_backoff()
                                                                  : doubled_backoff(it->second.delay);
  discovery_source_backoff.insert_or_assign(relay, Nip65DiscoverySourceBackoff{delay, now + delay});
  return delay;
}

void Nip65DiscoveryState::retain_discovery_backoff() {
  std::erase_if(discovery_source_backoff, [&](const auto& entry) { return !is_query_relay(entry.first); });
}

// ---- overlays

std::unordered_set<std::string> parse_fallback_relays(std::string_view text) {
  std::unordered_set<std::string> out;
  for (const auto& piece : config::text::split_trimmed(text))
    if (auto key = canonical_relay_key(piece)) out.insert(std::move(*key));
  return out;
}

void merge_repository_roots_into_mailbox_overlay(discovery::RootOverlay& roots,
                                                 const discovery::RepositoryOverlay& repositories,
                                                 const std::unordered_map<pn::EventId, std::string>& root_repositories) {
  for (const auto& [relay, coordinates] : repositories) {
    RootEventIds found;
    for (const auto& [root, coordinate] : root_repositories)
      if (coordinates.contains(coordinate)) found.insert(root);
    if (!found.empty()) roots[relay].insert(found.begin(), found.end());
  }
}

discovery::AuthorRepositories public_repository_mailbox_scope(bool private_mode, discovery::AuthorRepositories scope) {
  if (private_mode) return {};
  return scope;
}

// ---- mailbox probing

MailboxProbeCompletion mailbox_probe_completion(std::uint64_t filter_index, std::uint64_t filter_count,
                                                bool succeeded) {
  MailboxProbeCompletion c;
  const std::uint64_t count = std::max<std::uint64_t>(filter_count, 1);
  // filter_index + 1 cannot wrap before the modulo matters: an index at the
  // top of the range gives 0, like any index that ends the list.
  c.next_filter_index = filter_index == std::numeric_limits<std::uint64_t>::max() ? 0 : (filter_index + 1) % count;
  c.completed_cycle = c.next_filter_index == 0;
  if (!succeeded) c.next_probe_in = discovery_first_backoff();
  else if (c.completed_cycle) c.next_probe_in = mailbox_probe_refresh_interval();
  else c.next_probe_in = MonoDuration::zero();
  return c;
}

std::size_t mailbox_probe_filter_index(std::uint64_t cursor, std::size_t count) {
  return count == 0 ? 0 : static_cast<std::size_t>(cursor % count);
}

std::vector<std::string> due_mailbox_relays(const discovery::RootOverlay& roots,
                                            const discovery::RepositoryOverlay& repositories,
                                            const std::unordered_map<std::string, MonoTime>& due_at, MonoTime now) {
  struct Due {
    MonoTime at;
    std::size_t score;
    std::string relay;
  };
  std::unordered_set<std::string> candidates;
  for (const auto& [relay, ids] : roots) candidates.insert(relay);
  for (const auto& [relay, coordinates] : repositories) candidates.insert(relay);
  std::vector<Due> due;
  for (const auto& relay : candidates) {
    auto it = due_at.find(relay);
    if (it != due_at.end() && it->second > now) continue;
    std::size_t score = 0;
    if (auto r = roots.find(relay); r != roots.end()) score += r->second.size();
    if (auto c = repositories.find(relay); c != repositories.end()) score += c->second.size();
    due.push_back({it == due_at.end() ? now : it->second, score, relay});
  }
  std::sort(due.begin(), due.end(), [](const Due& a, const Due& b) {
    if (a.at != b.at) return a.at < b.at;
    if (a.score != b.score) return a.score > b.score;
    return a.relay < b.relay;
  });
  std::vector<std::string> out;
  out.reserve(due.size());
  for (auto& d : due) out.push_back(std::move(d.relay));
  return out;
}

std::optional<std::string> select_due_mailbox_relay(const std::vector<std::string>& due,
                                                    const std::unordered_set<std::string>& connected) {
  if (due.empty()) return std::nullopt;
  for (const auto& relay : due)
    if (connected.contains(relay)) return relay;
  return due.front();
}

void expand_mailbox_probe_scope(const RepoCoordinates& coordinates, const RootEventIds& roots,
                                const std::unordered_map<pn::EventId, std::string>& root_repositories,
                                RepoCoordinates& coordinates_out, RootEventIds& roots_out) {
  coordinates_out = coordinates;
  roots_out = roots;
  for (const auto& root : roots)
    if (auto it = root_repositories.find(root); it != root_repositories.end()) coordinates_out.insert(it->second);
  for (const auto& [root, coordinate] : root_repositories)
    if (coordinates.contains(coordinate)) roots_out.insert(root);
}

std::vector<pn::Filter> mailbox_probe_filters(const RepoCoordinates& coordinates, const RootEventIds& roots,
                                              const DescendantFrontier& frontier) {
  RepoCoordinates all_coordinates = coordinates;
  all_coordinates.insert(frontier.coordinates.begin(), frontier.coordinates.end());
  RootEventIds all_roots = roots;
  all_roots.insert(frontier.event_ids.begin(), frontier.event_ids.end());
  std::vector<pn::Filter> filters = tagged_one_of_our_repo_event_filters(all_coordinates, Since{});
  auto root_filters = tagged_one_of_our_root_event_filters(all_roots, Since{});
  filters.insert(filters.end(), std::make_move_iterator(root_filters.begin()),
                 std::make_move_iterator(root_filters.end()));
  // The text is deterministic (members and values in a fixed order), so
  // one filter always sorts to the same place and a cursor stays put.
  std::vector<std::pair<std::string, pn::Filter>> keyed;
  keyed.reserve(filters.size());
  for (auto& f : filters) {
    std::string text = f.to_json();
    keyed.emplace_back(std::move(text), std::move(f));
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<pn::Filter> out;
  out.reserve(keyed.size());
  for (auto& [text, f] : keyed) out.push_back(std::move(f));
  return out;
}

asio::awaitable<void> fetch_mailbox_filter(MailboxPageFetch fetch, pn::Filter filter, std::string relay,
                                           FetchedEvents& out) {
  std::vector<pn::Filter> one(1, std::move(filter));
  std::optional<PaginationState> state = PaginationState::create(one);
  RelayPageLimit limit;
  std::unordered_map<pn::EventId, pn::Event> found;
  while (state) {
    auto filters = state->filters();
    if (filters.empty()) break;
    std::optional<platform::Result<std::vector<pn::Event>>> page;
    co_await fetch(filters.front(), page);
    if (!page) {
      out = std::string("mailbox page fetch ended without a result");
      co_return;
    }
    if (!*page) {
      out = page->error().display();
      co_return;
    }
    const std::size_t before = found.size();
    bool capped = false;
    for (auto& event : **page) {
      pn::EventId id = event.id;
      if (found.size() >= kMaxMailboxProbeEvents && !found.contains(id)) {
        capped = true;
        continue;
      }
      state->record_event(event);
      found.insert_or_assign(id, std::move(event));
    }
    if (found.size() <= before) break;
    if (capped || found.size() >= kMaxMailboxProbeEvents) {
      VESK_LOG_INFO(kTarget, "Participant mailbox fetch reached its event bound; handing over what it found",
                    lg::field("relay", relay), lg::field("event_count", found.size()),
                    lg::field("limit", kMaxMailboxProbeEvents));
      break;
    }
    state = PaginationState::next_page(std::move(*state), limit, relay);
  }
  std::vector<pn::Event> events;
  events.reserve(found.size());
  for (auto& [id, event] : found) events.push_back(std::move(event));
  std::sort(events.begin(), events.end(), [](const pn::Event& a, const pn::Event& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.id < b.id;
  });
  out = std::move(events);
}

}  // namespace vesk::sync
