#include "pellam/memory_store.hpp"

#include <chrono>

#include <fmt/format.h>

#include "platform/nostr/kinds.hpp"
#include "platform/nostr/nip40.hpp"
#include "platform/nostr/nip62.hpp"

namespace pellam {

namespace pn = platform::nostr;
using corvex::RejectedReason;
using corvex::SaveEventStatus;

namespace {

pn::Timestamp now_seconds() {
  return static_cast<pn::Timestamp>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

bool within(const pn::Event& e, std::optional<pn::Timestamp> since, std::optional<pn::Timestamp> until) {
  return (!since || e.created_at >= *since) && (!until || e.created_at <= *until);
}

bool is_empty_filter(const pn::Filter& f) {
  return !f.ids && !f.authors && !f.kinds && !f.since && !f.until && !f.limit && !f.search && f.tags.empty();
}

bool no_ids(const pn::Filter& f) { return !f.ids || f.ids->empty(); }

}  // namespace

std::string MemoryOptions::debug() const {
  return fmt::format("MemoryOptions {{ process_nip09: {}, process_nip62: {}, relay_url: {} }}", process_nip09,
                     process_nip62, relay_url ? relay_url->to_string() : std::string("None"));
}

bool CappedEventSet::admits(const pn::Event& e) const {
  if (!max_ || set_.size() < *max_) return true;
  if (set_.empty()) return false;
  return pn::EventOrder{}(e, **std::prev(set_.end()));
}

CappedEventSet::Insertion CappedEventSet::insert(SharedEvent e) {
  Insertion out;
  if (!max_ || set_.size() < *max_) {
    out.inserted = set_.insert(std::move(e)).second;
    return out;
  }
  if (set_.empty()) return out;
  auto last = std::prev(set_.end());
  if (!pn::EventOrder{}(*e, **last)) return out;
  out.evicted = *last;
  set_.erase(last);
  out.inserted = set_.insert(std::move(e)).second;
  return out;
}

QueryPattern query_pattern(const pn::Filter& f) {
  bool one_author = f.authors && f.authors->size() == 1;
  bool one_kind = f.kinds && f.kinds->size() == 1;
  if (!no_ids(f) || f.search || !one_author) return QueryPattern::Scan;
  if (one_kind && pn::is_addressable(*f.kinds->begin()) && f.tags.size() == 1 && f.tags.begin()->first == 'd' &&
      f.tags.begin()->second.size() == 1)
    return QueryPattern::ByCoordinate;
  if (!f.tags.empty()) return QueryPattern::Scan;
  if (one_kind) return QueryPattern::ByKindAndAuthor;
  if (!f.kinds || f.kinds->empty()) return QueryPattern::ByAuthor;
  return QueryPattern::Scan;
}

bool has_event_been_replaced(const pn::Event& s, const pn::Event& n) {
  if (s.created_at != n.created_at) return s.created_at > n.created_at;
  return s.id < n.id;
}

MemoryStore::MemoryStore(std::optional<std::size_t> max_events, MemoryOptions options)
    : options_(std::move(options)), events_(max_events && *max_events > 0 ? max_events : std::nullopt) {}

SaveEventStatus MemoryStore::index_event(const pn::Event& e) { return index_impl(e, nullptr); }

SaveEventStatus MemoryStore::index_event(pn::Event&& e) { return index_impl(e, &e); }

SaveEventStatus MemoryStore::index_impl(const pn::Event& e, pn::Event* owned) {
  if (pn::is_ephemeral(e.kind)) return SaveEventStatus::rejected(RejectedReason::Ephemeral);
  const pn::Timestamp now = now_seconds();
  if (ids_.contains(e.id)) return SaveEventStatus::rejected(RejectedReason::Duplicate);
  if (deleted_ids_.contains(e.id)) return SaveEventStatus::rejected(RejectedReason::Deleted);
  if (vanished_public_keys_.contains(e.pubkey)) return SaveEventStatus::rejected(RejectedReason::Vanished);
  if (auto c = pn::coordinate(e); c && has_coordinate_been_deleted(*c, e.created_at))
    return SaveEventStatus::rejected(RejectedReason::Deleted);
  if (pn::is_expired(e, now)) return SaveEventStatus::rejected(RejectedReason::Expired);

  SaveEventStatus status = SaveEventStatus::success();
  std::unordered_set<pn::EventId> discard;
  if (pn::is_replaceable(e.kind)) {
    for (const auto& s : internal_query_by_kind_and_author(e.kind, e.pubkey, std::nullopt, std::nullopt)) {
      if (has_event_been_replaced(*s, e))
        status = SaveEventStatus::rejected(RejectedReason::Replaced);
      else
        discard.insert(s->id);
    }
  } else if (pn::is_addressable(e.kind)) {
    auto ident = pn::identifier(e);
    if (!ident) return SaveEventStatus::rejected(RejectedReason::Other);
    pn::Coordinate c{e.kind, e.pubkey, std::string(*ident)};
    if (has_coordinate_been_deleted(c, e.created_at)) return SaveEventStatus::rejected(RejectedReason::Deleted);
    if (auto s = internal_query_param_replaceable(e.kind, e.pubkey, c.identifier, std::nullopt, std::nullopt)) {
      if (has_event_been_replaced(*s, e))
        status = SaveEventStatus::rejected(RejectedReason::Replaced);
      else
        discard.insert(s->id);
    }
  }
  // A full store that would not keep the event refuses it before anything
  // changes, rather than answering Success for an event it dropped.
  if (status.is_success() && !events_.admits(e)) return SaveEventStatus::rejected(RejectedReason::Other);
  if (!pn::is_replaceable(e.kind) && !pn::is_addressable(e.kind)) {
    if (e.kind == pn::kinds::kDeletion && options_.process_nip09) {
      process_deletion(e, status, discard);
    } else if (e.kind == pn::kinds::kRequestToVanish && options_.process_nip62 &&
               pn::vanish_request_targets(e.tags, options_.relay_url)) {
      handle_request_to_vanish(e.pubkey);
    }
  }

  discard_events(discard);
  if (!status.is_success()) return status;

  // From here on e may have been moved into the shared copy: use ev.
  auto shared = owned ? std::make_shared<const pn::Event>(std::move(*owned)) : std::make_shared<const pn::Event>(e);
  const pn::Event& ev = *shared;
  auto ins = events_.insert(shared);
  if (!ins.inserted) {
    // Only reachable when the discards above changed what the bound admits.
    return SaveEventStatus::rejected(RejectedReason::Other);
  }
  ids_[ev.id] = shared;
  author_index_[ev.pubkey].insert(shared);
  if (pn::is_addressable(ev.kind)) {
    if (auto ident = pn::identifier(ev)) param_replaceable_index_[pn::Coordinate{ev.kind, ev.pubkey, std::string(*ident)}] = shared;
  }
  KindAuthor ka{ev.kind, ev.pubkey};
  if (pn::is_replaceable(ev.kind)) {
    kind_author_index_[ka] = EventSet{shared};
  } else {
    kind_author_index_[ka].insert(shared);
  }
  if (ins.evicted) discard_event(ins.evicted);
  return status;
}

void MemoryStore::process_deletion(const pn::Event& r, SaveEventStatus& status,
                                   std::unordered_set<pn::EventId>& discard) {
  for (const auto& id : pn::event_id_tags(r.tags)) {
    auto it = ids_.find(id);
    if (it == ids_.end()) continue;  // not remembered: the event may still arrive later
    const auto& target = *it->second;
    if (target.pubkey != r.pubkey) {
      status = SaveEventStatus::rejected(RejectedReason::InvalidDelete);
      break;
    }
    if (target.created_at > r.created_at) continue;
    discard.insert(id);
    deleted_ids_.insert(id);
  }
  for (const auto& c : pn::coordinate_tags(r.tags)) {
    if (c.pubkey != r.pubkey) {
      status = SaveEventStatus::rejected(RejectedReason::InvalidDelete);
      break;
    }
    auto [it, fresh] = deleted_coordinates_.try_emplace(c, r.created_at);
    if (!fresh && it->second < r.created_at) it->second = r.created_at;
    if (!c.identifier.empty()) {
      if (auto s = internal_query_param_replaceable(c.kind, c.pubkey, c.identifier, std::nullopt, r.created_at))
        discard.insert(s->id);
    } else {
      for (const auto& s : internal_query_by_kind_and_author(c.kind, r.pubkey, std::nullopt, r.created_at))
        discard.insert(s->id);
    }
  }
}

void MemoryStore::handle_request_to_vanish(const pn::PublicKey& author) {
  vanished_public_keys_.insert(author);
  pn::Filter own;
  own.add_author(author);
  delete_events(std::move(own));
  pn::Filter wraps;
  wraps.add_kind(pn::kinds::kGiftWrap).add_tag('p', author.hex());
  delete_events(std::move(wraps));
}

bool MemoryStore::has_coordinate_been_deleted(const pn::Coordinate& c, pn::Timestamp t) const {
  auto it = deleted_coordinates_.find(c);
  return it != deleted_coordinates_.end() && it->second >= t;
}

std::vector<SharedEvent> MemoryStore::internal_query_by_kind_and_author(pn::Kind kind, const pn::PublicKey& author,
                                                                        std::optional<pn::Timestamp> since,
                                                                        std::optional<pn::Timestamp> until) const {
  std::vector<SharedEvent> out;
  auto it = kind_author_index_.find(KindAuthor{kind, author});
  if (it == kind_author_index_.end()) return out;
  for (const auto& e : it->second)
    if (!deleted_ids_.contains(e->id) && within(*e, since, until)) out.push_back(e);
  return out;
}

SharedEvent MemoryStore::internal_query_param_replaceable(pn::Kind kind, const pn::PublicKey& author,
                                                          const std::string& identifier,
                                                          std::optional<pn::Timestamp> since,
                                                          std::optional<pn::Timestamp> until) const {
  if (!pn::is_addressable(kind)) return nullptr;
  auto it = param_replaceable_index_.find(pn::Coordinate{kind, author, identifier});
  if (it == param_replaceable_index_.end()) return nullptr;
  const auto& e = it->second;
  if (deleted_ids_.contains(e->id) || !within(*e, since, until)) return nullptr;
  return e;
}

MemoryStore::Answer MemoryStore::internal_query(pn::Filter f) const {
  if (is_empty_filter(f)) return WholeStore{};
  std::vector<SharedEvent> out;
  if (f.since && f.until && *f.until < *f.since) return out;
  const std::uint64_t limit = f.limit.value_or(~std::uint64_t{0});
  if (limit == 0) return out;
  auto take = [&](const SharedEvent& e) {
    out.push_back(e);
    return out.size() < limit;
  };
  switch (query_pattern(f)) {
    case QueryPattern::ByCoordinate: {
      auto e = internal_query_param_replaceable(*f.kinds->begin(), *f.authors->begin(), *f.tags.begin()->second.begin(),
                                                f.since, f.until);
      if (e) out.push_back(e);
      break;
    }
    case QueryPattern::ByKindAndAuthor:
      for (const auto& e : internal_query_by_kind_and_author(*f.kinds->begin(), *f.authors->begin(), f.since, f.until))
        if (!take(e)) break;
      break;
    case QueryPattern::ByAuthor: {
      auto it = author_index_.find(*f.authors->begin());
      if (it == author_index_.end()) break;
      for (const auto& e : it->second) {
        if (deleted_ids_.contains(e->id) || !within(*e, f.since, f.until)) continue;
        if (!take(e)) break;
      }
      break;
    }
    case QueryPattern::Scan:
      for (const auto& e : events_.set()) {
        if (deleted_ids_.contains(e->id) || !f.match(*e)) continue;
        if (!take(e)) break;
      }
      break;
  }
  return out;
}

corvex::Events MemoryStore::query(pn::Filter f) const {
  corvex::Events out;
  auto answer = internal_query(std::move(f));
  if (std::holds_alternative<WholeStore>(answer)) {
    out.reserve(events_.size());
    for (const auto& e : events_.set()) out.push_back(*e);
  } else {
    for (const auto& e : std::get<std::vector<SharedEvent>>(answer)) out.push_back(*e);
  }
  return out;
}

std::vector<corvex::NegentropyItem> MemoryStore::negentropy_items(pn::Filter f) const {
  const pn::Timestamp now = now_seconds();
  std::vector<corvex::NegentropyItem> out;
  auto emit = [&](const SharedEvent& e) {
    if (!pn::is_expired(*e, now)) out.push_back(corvex::NegentropyItem{e->id, e->created_at});
  };
  auto answer = internal_query(std::move(f));
  if (std::holds_alternative<WholeStore>(answer)) {
    for (const auto& e : events_.set()) emit(e);
  } else {
    for (const auto& e : std::get<std::vector<SharedEvent>>(answer)) emit(e);
  }
  return out;
}

std::size_t MemoryStore::count(pn::Filter f) const {
  auto answer = internal_query(std::move(f));
  if (std::holds_alternative<WholeStore>(answer)) return events_.size();
  return std::get<std::vector<SharedEvent>>(answer).size();
}

void MemoryStore::delete_events(pn::Filter f) {
  auto answer = internal_query(std::move(f));
  if (std::holds_alternative<WholeStore>(answer)) {
    clear();
    return;
  }
  std::unordered_set<pn::EventId> doomed;
  for (const auto& e : std::get<std::vector<SharedEvent>>(answer)) doomed.insert(e->id);
  discard_events(doomed);
}

void MemoryStore::clear() {
  events_.clear();
  ids_.clear();
  author_index_.clear();
  kind_author_index_.clear();
  param_replaceable_index_.clear();
  deleted_ids_.clear();
  deleted_coordinates_.clear();
  vanished_public_keys_.clear();
}

void MemoryStore::discard_events(const std::unordered_set<pn::EventId>& ids) {
  for (const auto& id : ids) {
    auto it = ids_.find(id);
    if (it == ids_.end()) continue;
    SharedEvent e = it->second;
    events_.erase(e);
    unindex(e);
  }
}

void MemoryStore::discard_event(const SharedEvent& e) { unindex(e); }

void MemoryStore::unindex(const SharedEvent& e) {
  auto it = ids_.find(e->id);
  if (it != ids_.end() && it->second == e) ids_.erase(it);
  if (auto a = author_index_.find(e->pubkey); a != author_index_.end()) a->second.erase(e);
  if (pn::is_addressable(e->kind)) {
    if (auto ident = pn::identifier(*e)) {
      auto p = param_replaceable_index_.find(pn::Coordinate{e->kind, e->pubkey, std::string(*ident)});
      if (p != param_replaceable_index_.end() && p->second == e) param_replaceable_index_.erase(p);
    }
  }
  if (auto k = kind_author_index_.find(KindAuthor{e->kind, e->pubkey}); k != kind_author_index_.end())
    k->second.erase(e);
}

corvex::DatabaseEventStatus MemoryStore::check_id(const pn::EventId& id) const {
  if (deleted_ids_.contains(id)) return corvex::DatabaseEventStatus::Deleted;
  if (ids_.contains(id)) return corvex::DatabaseEventStatus::Stored;
  return corvex::DatabaseEventStatus::Absent;
}

std::optional<pn::Event> MemoryStore::event_by_id(const pn::EventId& id) const {
  auto it = ids_.find(id);
  if (it == ids_.end()) return std::nullopt;
  return *it->second;
}

std::string MemoryStore::debug() const {
  return fmt::format(
      "MemoryStore {{ options: {}, events: {} (max {}), ids: {}, author_index: {}, kind_author_index: {}, "
      "param_replaceable_index: {}, deleted_ids: {}, deleted_coordinates: {}, vanished_public_keys: {} }}",
      options_.debug(), events_.size(), events_.max() ? std::to_string(*events_.max()) : std::string("none"),
      ids_.size(), author_index_.size(), kind_author_index_.size(), param_replaceable_index_.size(),
      deleted_ids_.size(), deleted_coordinates_.size(), vanished_public_keys_.size());
}

}  // namespace pellam
