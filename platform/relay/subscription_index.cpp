#include "platform/relay/subscription_index.hpp"

#include <algorithm>
#include <unordered_set>

namespace platform::relay {
namespace {

template <class Map, class Key>
void update(Map& map, const Key& key, LiveSubscription* sub, std::uint32_t i, bool insert, auto posting) {
  if (insert) {
    map[key].push_back(posting);
    return;
  }
  auto it = map.find(key);
  if (it == map.end()) return;
  auto& v = it->second;
  std::erase_if(v, [&](const auto& p) { return p.sub == sub && p.filter == i; });
  if (v.empty()) map.erase(it);
}

std::string tag_key(char letter, std::string_view value) {
  std::string k;
  k.reserve(value.size() + 1);
  k.push_back(letter);
  k.append(value);
  return k;
}

}  // namespace

SubscriptionIndex::Dimension SubscriptionIndex::choose(const nostr::Filter& f, char* tag_letter) {
  // A tag condition with no values can never match: such a filter is not
  // filed at all.
  for (const auto& [letter, values] : f.tags)
    if (values.empty()) return Dimension::None;
  if (f.ids && !f.ids->empty()) return Dimension::Id;
  if (f.authors && !f.authors->empty()) return Dimension::Author;
  if (!f.tags.empty()) {
    auto best = std::min_element(f.tags.begin(), f.tags.end(),
                                 [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
    *tag_letter = best->first;
    return Dimension::Tag;
  }
  if (f.kinds && !f.kinds->empty()) return Dimension::Kind;
  return Dimension::Scan;
}

void SubscriptionIndex::file(LiveSubscription* sub, std::uint32_t i, bool insert) {
  const nostr::Filter& f = sub->filters[i];
  Posting posting{sub, i};
  char letter = 0;
  switch (choose(f, &letter)) {
    case Dimension::None:
      return;
    case Dimension::Id:
      for (const auto& id : *f.ids) update(by_id_, id, sub, i, insert, posting);
      return;
    case Dimension::Author:
      for (const auto& a : *f.authors) update(by_author_, a, sub, i, insert, posting);
      return;
    case Dimension::Tag:
      for (const auto& v : f.tags.at(letter)) update(by_tag_, tag_key(letter, v), sub, i, insert, posting);
      return;
    case Dimension::Kind:
      for (auto k : *f.kinds) update(by_kind_, k, sub, i, insert, posting);
      return;
    case Dimension::Scan:
      if (insert) {
        scan_.push_back(posting);
      } else {
        std::erase_if(scan_, [&](const Posting& p) { return p.sub == sub && p.filter == i; });
      }
      return;
  }
}

void SubscriptionIndex::add(std::shared_ptr<LiveSubscription> sub) {
  auto key = std::make_pair(sub->session, sub->id);
  if (auto it = subs_.find(key); it != subs_.end()) erase(it);
  LiveSubscription* raw = sub.get();
  subs_.emplace(std::move(key), std::move(sub));
  ++per_session_[raw->session];
  for (std::uint32_t i = 0; i < raw->filters.size(); ++i) file(raw, i, true);
}

void SubscriptionIndex::erase(
    std::map<std::pair<std::uint64_t, std::string>, std::shared_ptr<LiveSubscription>>::iterator it) {
  LiveSubscription* raw = it->second.get();
  for (std::uint32_t i = 0; i < raw->filters.size(); ++i) file(raw, i, false);
  if (auto c = per_session_.find(raw->session); c != per_session_.end() && --c->second == 0) per_session_.erase(c);
  subs_.erase(it);
}

bool SubscriptionIndex::remove(std::uint64_t session, const std::string& id) {
  auto it = subs_.find(std::make_pair(session, id));
  if (it == subs_.end()) return false;
  erase(it);
  return true;
}

void SubscriptionIndex::remove_session(std::uint64_t session) {
  auto it = subs_.lower_bound(std::make_pair(session, std::string()));
  while (it != subs_.end() && it->first.first == session) {
    auto next = std::next(it);
    erase(it);
    it = next;
  }
}

std::size_t SubscriptionIndex::count(std::uint64_t session) const {
  auto it = per_session_.find(session);
  return it == per_session_.end() ? 0 : it->second;
}

std::vector<std::shared_ptr<LiveSubscription>> SubscriptionIndex::matching(const nostr::Event& event) const {
  std::vector<LiveSubscription*> hits;
  std::unordered_set<LiveSubscription*> seen;
  auto consider = [&](const std::vector<Posting>& postings) {
    for (const auto& p : postings) {
      if (seen.contains(p.sub)) continue;
      if (p.sub->filters[p.filter].match(event)) {
        seen.insert(p.sub);
        hits.push_back(p.sub);
      }
    }
  };
  if (auto it = by_id_.find(event.id); it != by_id_.end()) consider(it->second);
  if (auto it = by_author_.find(event.pubkey); it != by_author_.end()) consider(it->second);
  if (!by_tag_.empty()) {
    std::string key;
    for (const auto& tag : event.tags) {
      if (tag.size() < 2 || tag[0].size() != 1) continue;
      key.assign(1, tag[0][0]);
      key.append(tag[1]);
      if (auto it = by_tag_.find(key); it != by_tag_.end()) consider(it->second);
    }
  }
  if (auto it = by_kind_.find(event.kind); it != by_kind_.end()) consider(it->second);
  consider(scan_);

  std::vector<std::shared_ptr<LiveSubscription>> out;
  out.reserve(hits.size());
  for (auto* raw : hits) {
    auto it = subs_.find(std::make_pair(raw->session, raw->id));
    if (it != subs_.end()) out.push_back(it->second);
  }
  return out;
}

}  // namespace platform::relay
