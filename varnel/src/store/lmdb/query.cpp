// Query planning and execution: choose the narrowest index for the filter,
// walk its ranges newest first, test every candidate with the full filter and
// hand the survivors back in result order within the limit.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>

#include "platform/base/log.hpp"
#include "platform/nostr/kinds.hpp"
#include "varnel/src/store/lmdb/filter.hpp"
#include "varnel/src/store/lmdb/lmdb.hpp"

namespace varnel::store::lmdb {

namespace pn = platform::nostr;

std::string_view pattern_name(QueryFilterPattern p) {
  switch (p) {
    case QueryFilterPattern::Ids: return "Ids";
    case QueryFilterPattern::AuthorsAndKinds: return "AuthorsAndKinds";
    case QueryFilterPattern::AuthorsAndTags: return "AuthorsAndTags";
    case QueryFilterPattern::AuthorKindsAndTags: return "AuthorKindsAndTags";
    case QueryFilterPattern::KindsAndTags: return "KindsAndTags";
    case QueryFilterPattern::Tags: return "Tags";
    case QueryFilterPattern::Authors: return "Authors";
    case QueryFilterPattern::Kinds: return "Kinds";
    case QueryFilterPattern::Scraping: return "Scraping";
  }
  return "Scraping";
}

namespace {

QueryFilterPattern plan(bool ids, bool authors, bool kinds, bool tags) {
  if (ids) return QueryFilterPattern::Ids;
  if (authors) {
    if (kinds) return tags ? QueryFilterPattern::AuthorKindsAndTags : QueryFilterPattern::AuthorsAndKinds;
    return tags ? QueryFilterPattern::AuthorsAndTags : QueryFilterPattern::Authors;
  }
  if (kinds) return tags ? QueryFilterPattern::KindsAndTags : QueryFilterPattern::Kinds;
  return tags ? QueryFilterPattern::Tags : QueryFilterPattern::Scraping;
}

// Result order: newest first, equal times by ascending id.
struct OrderKey {
  std::uint64_t created_at;
  Bytes32 id;
  friend bool operator<(const OrderKey& a, const OrderKey& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return std::memcmp(a.id.data(), b.id.data(), 32) < 0;
  }
};

OrderKey order_key(const DatabaseEvent& e) {
  OrderKey k{e.created_at, {}};
  std::memcpy(k.id.data(), e.id, 32);
  return k;
}

std::string with_bound(std::string prefix, std::uint64_t t, const std::uint8_t* id) {
  append_inv_time(prefix, t);
  append_bytes(prefix, id, 32);
  return prefix;
}

// Every index key ends with the inverted time and the event id, so these
// 40 bytes order entries of any index in result order.
constexpr std::size_t kOrderSuffix = 8 + 32;

// One index range of a merged walk, with its current entry.
struct Source {
  Range range;
  bool entry_errors_fail = false;  // a bad entry fails the query instead of ending this range
  bool first_only = false;         // only the newest match counts (replaceable kinds)
  std::string_view key;
  MDB_val value{};

  std::string_view order() const { return key.substr(key.size() - kOrderSuffix); }
};

// One query run: the converted filter, the window and the limit.
//
// The index ranges of a filter (one per author, kind or tag value, or their
// combinations) are each in result order, so they are merged as they are
// read: every survivor goes to the sink at once, an event listed by several
// ranges is read once, and the walk stops at the limit.
class Executor {
 public:
  Executor(const Lmdb& db, MDB_txn* txn, DatabaseFilter filter, std::optional<std::uint64_t> limit)
      : db_(db), txn_(txn), f_(std::move(filter)), limit_(limit) {
    since_ = f_.since.value_or(0);
    until_ = f_.until.value_or(kMaxTime);
  }

  StoreResult<void> run(QueryFilterPattern p, const EventSink& sink) {
    switch (p) {
      case QueryFilterPattern::Ids:
        return run_ids(sink);
      case QueryFilterPattern::Scraping:
        return run_scraping(sink);
      case QueryFilterPattern::AuthorsAndKinds:
        for (const auto& a : f_.authors) {
          for (auto k : f_.kinds) {
            auto r = add(db_.akc_iter(txn_, a.data(), k, since_, until_), true, pn::is_replaceable(k));
            if (!r) return r;
          }
        }
        break;
      case QueryFilterPattern::AuthorsAndTags:
        for (const auto& a : f_.authors) {
          for (const auto& [letter, values] : f_.generic_tags) {
            for (const auto& v : values) {
              auto r = add(db_.atc_iter(txn_, a.data(), letter, v, since_, until_));
              if (!r) return r;
            }
          }
        }
        break;
      case QueryFilterPattern::AuthorKindsAndTags: {
        // The author's events of the kinds, from "akci", restrict the tag
        // ranges of "atci" before any record is read.
        for (const auto& a : f_.authors) {
          for (auto k : f_.kinds) {
            auto range = db_.akc_iter(txn_, a.data(), k, since_, until_);
            if (!range) return store_fail(range.error());
            while (true) {
              auto e = range->next();
              if (!e || !*e) break;
              if ((*e)->value.mv_size != 32) continue;
              Bytes32 id;
              std::memcpy(id.data(), (*e)->value.mv_data, 32);
              only_ids_.insert(id);
            }
          }
        }
        if (only_ids_.empty()) return {};
        for (const auto& a : f_.authors) {
          for (const auto& [letter, values] : f_.generic_tags) {
            for (const auto& v : values) {
              auto r = add(db_.atc_iter(txn_, a.data(), letter, v, since_, until_));
              if (!r) return r;
            }
          }
        }
        filter_by_ids_ = true;
        break;
      }
      case QueryFilterPattern::KindsAndTags:
        for (auto k : f_.kinds) {
          for (const auto& [letter, values] : f_.generic_tags) {
            for (const auto& v : values) {
              auto r = add(Range::open(txn_, db_.ktc_index, make_ktc_index_key(k, letter, v, until_, min_id()),
                                       make_ktc_index_key(k, letter, v, since_, max_id())));
              if (!r) return r;
            }
          }
        }
        break;
      case QueryFilterPattern::Tags:
        for (const auto& [letter, values] : f_.generic_tags) {
          for (const auto& v : values) {
            auto r = add(Range::open(txn_, db_.tc_index, make_tc_index_key(letter, v, until_, min_id()),
                                     make_tc_index_key(letter, v, since_, max_id())));
            if (!r) return r;
          }
        }
        break;
      case QueryFilterPattern::Authors:
        for (const auto& a : f_.authors) {
          std::string prefix(reinterpret_cast<const char*>(a.data()), 32);
          auto r = add(Range::open(txn_, db_.ac_index, with_bound(prefix, until_, min_id()),
                                   with_bound(prefix, since_, max_id())));
          if (!r) return r;
        }
        break;
      case QueryFilterPattern::Kinds:
        for (auto k : f_.kinds) {
          std::string prefix;
          append_u16_be(prefix, k);
          auto r = add(Range::open(txn_, db_.kc_index, with_bound(prefix, until_, min_id()),
                                   with_bound(prefix, since_, max_id())));
          if (!r) return r;
        }
        break;
    }
    return merge(sink);
  }

 private:
  StoreResult<void> add(StoreResult<Range> range, bool entry_errors_fail = false, bool first_only = false) {
    if (!range) return store_fail(range.error());
    sources_.push_back(Source{std::move(*range), entry_errors_fail, first_only, {}, {}});
    return {};
  }

  // Moves a source to its next entry. False when the range is finished, by
  // its end or by an entry that ends it.
  StoreResult<bool> advance(Source& s) {
    while (true) {
      auto entry = s.range.next();
      if (!entry) {
        if (s.entry_errors_fail) return store_fail(entry.error());
        return false;
      }
      if (!*entry) return false;
      if ((*entry)->key.size() < kOrderSuffix) {
        if (s.entry_errors_fail) return store_fail(StoreError::not_found());
        continue;
      }
      s.key = (*entry)->key;
      s.value = (*entry)->value;
      return true;
    }
  }

  StoreResult<void> merge(const EventSink& sink) {
    // A min-heap of source indexes by their current entry's order.
    auto later = [this](std::size_t a, std::size_t b) { return sources_[a].order() > sources_[b].order(); };
    std::vector<std::size_t> heap;
    heap.reserve(sources_.size());
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      auto r = advance(sources_[i]);
      if (!r) return store_fail(r.error());
      if (*r) heap.push_back(i);
    }
    std::make_heap(heap.begin(), heap.end(), later);

    std::array<char, kOrderSuffix> last{};
    bool visited_any = false;
    std::uint64_t emitted = 0;
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), later);
      const std::size_t i = heap.back();
      heap.pop_back();
      Source& s = sources_[i];
      bool keep = true;
      // An entry of an event another range has just listed: that event was
      // read and judged already.
      std::string_view order = s.order();
      if (!visited_any || std::memcmp(last.data(), order.data(), kOrderSuffix) != 0) {
        visited_any = true;
        std::memcpy(last.data(), order.data(), kOrderSuffix);
        auto v = visit(s);
        if (!v) return store_fail(v.error());
        switch (*v) {
          case Visit::Skip: break;
          case Visit::EndRange: keep = false; break;
          case Visit::Match:
            sink(scratch_);
            if (limit_ && ++emitted >= *limit_) return {};
            if (s.first_only) keep = false;
            break;
        }
      }
      if (!keep) continue;
      auto more = advance(s);
      if (!more) return store_fail(more.error());
      if (!*more) continue;
      heap.push_back(i);
      std::push_heap(heap.begin(), heap.end(), later);
    }
    return {};
  }

  enum class Visit { Skip, EndRange, Match };

  // Reads the event of a source's current entry into scratch_ and tests it.
  StoreResult<Visit> visit(Source& s) {
    const MDB_val& idv = s.value;
    if (idv.mv_size != 32) {
      if (s.entry_errors_fail) return store_fail(StoreError::not_found());
      return Visit::Skip;
    }
    const auto* id = static_cast<const std::uint8_t*>(idv.mv_data);
    if (filter_by_ids_) {
      Bytes32 b;
      std::memcpy(b.data(), id, 32);
      if (!only_ids_.contains(b)) return Visit::Skip;
    }
    auto found = db_.get_event_into(txn_, id, scratch_);
    if (!found) return store_fail(found.error());
    if (!*found) return store_fail(StoreError::not_found());
    if (scratch_.created_at < since_) return Visit::EndRange;
    if (!f_.match_event(scratch_)) return Visit::Skip;
    return Visit::Match;
  }

  // With a limit smaller than the number of ids, the newest matches are
  // returned: every listed id is read and the cut happens on the ordered
  // result, not on whichever ids happened to be looked up first.
  StoreResult<void> run_ids(const EventSink& sink) {
    std::map<OrderKey, DatabaseEvent> results;
    for (const auto& id : f_.ids) {
      auto ev = db_.get_event(txn_, id.data());
      if (!ev) return store_fail(ev.error());
      if (!*ev) continue;
      if (!f_.match_event(**ev)) continue;
      results.emplace(order_key(**ev), std::move(**ev));
    }
    std::uint64_t n = 0;
    for (const auto& [key, ev] : results) {
      if (limit_ && n >= *limit_) break;
      sink(ev);
      ++n;
    }
    return {};
  }

  // The whole time window of "ci", lazily: records that cannot be read are
  // skipped, and the limit bounds the work.
  StoreResult<void> run_scraping(const EventSink& sink) {
    auto range = db_.ci_iter(txn_, since_, until_);
    if (!range) return store_fail(range.error());
    std::uint64_t n = 0;
    while (!limit_ || n < *limit_) {
      auto entry = range->next();
      if (!entry || !*entry) break;
      const MDB_val& idv = (*entry)->value;
      if (idv.mv_size != 32) continue;
      auto found = db_.get_event_into(txn_, static_cast<const std::uint8_t*>(idv.mv_data), scratch_);
      if (!found || !*found) continue;
      if (!f_.match_event(scratch_)) continue;
      sink(scratch_);
      ++n;
    }
    return {};
  }

  const Lmdb& db_;
  MDB_txn* txn_;
  DatabaseFilter f_;
  std::optional<std::uint64_t> limit_;
  std::uint64_t since_ = 0;
  std::uint64_t until_ = kMaxTime;
  std::vector<Source> sources_;
  std::set<Bytes32> only_ids_;
  bool filter_by_ids_ = false;
  DatabaseEvent scratch_;  // the record being judged; its buffers serve every record of the run
};

}  // namespace

QueryFilterPattern choose_pattern(const pn::Filter& f) {
  return plan(f.ids && !f.ids->empty(), f.authors && !f.authors->empty(), f.kinds && !f.kinds->empty(),
              !f.tags.empty());
}

StoreResult<void> Lmdb::query(MDB_txn* txn, pn::Filter filter, const EventSink& sink) const {
  if (filter.since && filter.until && *filter.since > *filter.until) return {};
  auto limit = filter.limit;
  if (limit && *limit == 0) return {};
  QueryFilterPattern p = choose_pattern(filter);
  VESK_LOG_DEBUG(kLogTarget, fmt::format("Querying by pattern: {}", pattern_name(p)));
  Executor ex(*this, txn, DatabaseFilter::from(std::move(filter)), limit);
  return ex.run(p, sink);
}

StoreResult<std::size_t> Lmdb::count(MDB_txn* txn, pn::Filter filter) const {
  if (filter.ids || filter.authors || filter.kinds || filter.search || !filter.tags.empty()) {
    std::size_t n = 0;
    auto r = query(txn, std::move(filter), [&n](const DatabaseEvent&) { ++n; });
    if (!r) return store_fail(r.error());
    return n;
  }
  auto limit = filter.limit;
  if (filter.since || filter.until) {
    if (limit && *limit == 0) return std::size_t{0};
    auto range = ci_iter(txn, filter.since.value_or(0), filter.until.value_or(kMaxTime));
    if (!range) return store_fail(range.error());
    std::size_t n = 0;
    while (!limit || n < *limit) {
      auto e = range->next();
      if (!e) return store_fail(e.error());
      if (!*e) break;
      ++n;
    }
    return n;
  }
  MDB_stat st{};
  int rc = mdb_stat(txn, ci_index, &st);
  if (rc != 0) return store_fail(StoreError::lmdb(rc));
  std::size_t n = st.ms_entries;
  if (limit && *limit < n) n = static_cast<std::size_t>(*limit);
  return n;
}

StoreResult<Range> Lmdb::ci_iter(MDB_txn* txn, std::uint64_t since, std::uint64_t until) const {
  return Range::open(txn, ci_index, with_bound({}, until, min_id()), with_bound({}, since, max_id()));
}

StoreResult<Range> Lmdb::akc_iter(MDB_txn* txn, const std::uint8_t* author, std::uint16_t kind,
                                  std::uint64_t since, std::uint64_t until) const {
  std::string prefix(reinterpret_cast<const char*>(author), 32);
  append_u16_be(prefix, kind);
  return Range::open(txn, akc_index, with_bound(prefix, until, min_id()), with_bound(prefix, since, max_id()));
}

StoreResult<Range> Lmdb::atc_iter(MDB_txn* txn, const std::uint8_t* author, char letter, std::string_view value,
                                  std::uint64_t since, std::uint64_t until) const {
  return Range::open(txn, atc_index, make_atc_index_key(author, letter, value, until, min_id()),
                     make_atc_index_key(author, letter, value, since, max_id()));
}

StoreResult<bool> Lmdb::get_event_into(MDB_txn* txn, const std::uint8_t* id, DatabaseEvent& out) const {
  auto v = get(txn, events, std::string_view(reinterpret_cast<const char*>(id), 32));
  if (!v) return store_fail(v.error());
  if (!*v) return false;
  auto r = out.assign_flatbuf(as_bytes(**v));
  if (!r) return store_fail(r.error());
  return true;
}

StoreResult<std::optional<DatabaseEvent>> Lmdb::get_event(MDB_txn* txn, const std::uint8_t* id) const {
  auto v = get(txn, events, std::string_view(reinterpret_cast<const char*>(id), 32));
  if (!v) return store_fail(v.error());
  if (!*v) return std::optional<DatabaseEvent>();
  auto ev = DatabaseEvent::from_flatbuf(as_bytes(**v));
  if (!ev) return store_fail(ev.error());
  return std::optional<DatabaseEvent>(std::move(*ev));
}

StoreResult<corvex::DatabaseEventStatus> Lmdb::check_id(MDB_txn* txn, const std::uint8_t* id) const {
  std::string_view key(reinterpret_cast<const char*>(id), 32);
  auto d = get(txn, deleted_ids, key);
  if (!d) return store_fail(d.error());
  if (*d) return corvex::DatabaseEventStatus::Deleted;
  auto ev = get_event(txn, id);
  if (!ev) return store_fail(ev.error());
  return *ev ? corvex::DatabaseEventStatus::Stored : corvex::DatabaseEventStatus::Absent;
}

}  // namespace varnel::store::lmdb
