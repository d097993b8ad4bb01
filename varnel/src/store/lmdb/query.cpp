// Query planning and execution: choose the narrowest index for the filter,
// walk its ranges newest first, test every candidate with the full filter and
// hand the survivors back in result order within the limit.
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

// One query run: the converted filter, the window, the limit and the
// collected survivors.
class Executor {
 public:
  Executor(const Lmdb& db, MDB_txn* txn, DatabaseFilter filter, std::optional<std::uint64_t> limit)
      : db_(db), txn_(txn), f_(std::move(filter)), limit_(limit) {
    since_ = f_.since.value_or(0);
    until_ = f_.until.value_or(kMaxTime);
  }

  StoreResult<void> run(QueryFilterPattern p, const EventSink& sink) {
    switch (p) {
      case QueryFilterPattern::Ids: {
        auto r = run_ids();
        if (!r) return r;
        break;
      }
      case QueryFilterPattern::AuthorsAndKinds:
        for (const auto& a : f_.authors) {
          for (auto k : f_.kinds) {
            auto range = db_.akc_iter(txn_, a.data(), k, since_, until_);
            if (!range) return store_fail(range.error());
            auto r = scan(*range, /*entry_errors_fail=*/true, pn::is_replaceable(k), nullptr);
            if (!r) return r;
          }
        }
        break;
      case QueryFilterPattern::AuthorsAndTags:
        for (const auto& a : f_.authors) {
          for (const auto& [letter, values] : f_.generic_tags) {
            for (const auto& v : values) {
              auto range = db_.atc_iter(txn_, a.data(), letter, v, since_, until_);
              if (!range) return store_fail(range.error());
              auto r = scan(*range, false, false, nullptr);
              if (!r) return r;
            }
          }
        }
        break;
      case QueryFilterPattern::AuthorKindsAndTags:
        for (const auto& a : f_.authors) {
          for (auto k : f_.kinds) {
            std::set<Bytes32> ids;
            {
              auto range = db_.akc_iter(txn_, a.data(), k, since_, until_);
              if (!range) return store_fail(range.error());
              while (true) {
                auto e = range->next();
                if (!e || !*e) break;
                if ((*e)->value.mv_size != 32) continue;
                Bytes32 id;
                std::memcpy(id.data(), (*e)->value.mv_data, 32);
                ids.insert(id);
              }
            }
            if (ids.empty()) continue;
            for (const auto& [letter, values] : f_.generic_tags) {
              for (const auto& v : values) {
                auto range = db_.atc_iter(txn_, a.data(), letter, v, since_, until_);
                if (!range) return store_fail(range.error());
                auto r = scan(*range, false, false, &ids);
                if (!r) return r;
              }
            }
          }
        }
        break;
      case QueryFilterPattern::KindsAndTags:
        for (auto k : f_.kinds) {
          for (const auto& [letter, values] : f_.generic_tags) {
            for (const auto& v : values) {
              auto range = Range::open(txn_, db_.ktc_index, make_ktc_index_key(k, letter, v, until_, min_id()),
                                       make_ktc_index_key(k, letter, v, since_, max_id()));
              if (!range) return store_fail(range.error());
              auto r = scan(*range, false, false, nullptr);
              if (!r) return r;
            }
          }
        }
        break;
      case QueryFilterPattern::Tags:
        for (const auto& [letter, values] : f_.generic_tags) {
          for (const auto& v : values) {
            auto range = Range::open(txn_, db_.tc_index, make_tc_index_key(letter, v, until_, min_id()),
                                     make_tc_index_key(letter, v, since_, max_id()));
            if (!range) return store_fail(range.error());
            auto r = scan(*range, false, false, nullptr);
            if (!r) return r;
          }
        }
        break;
      case QueryFilterPattern::Authors:
        for (const auto& a : f_.authors) {
          std::string prefix(reinterpret_cast<const char*>(a.data()), 32);
          auto range = Range::open(txn_, db_.ac_index, with_bound(prefix, until_, min_id()),
                                   with_bound(prefix, since_, max_id()));
          if (!range) return store_fail(range.error());
          auto r = scan(*range, false, false, nullptr);
          if (!r) return r;
        }
        break;
      case QueryFilterPattern::Kinds:
        for (auto k : f_.kinds) {
          std::string prefix;
          append_u16_be(prefix, k);
          auto range = Range::open(txn_, db_.kc_index, with_bound(prefix, until_, min_id()),
                                   with_bound(prefix, since_, max_id()));
          if (!range) return store_fail(range.error());
          auto r = scan(*range, false, false, nullptr);
          if (!r) return r;
        }
        break;
      case QueryFilterPattern::Scraping:
        return run_scraping(sink);
    }
    std::uint64_t n = 0;
    for (const auto& [key, ev] : results_) {
      if (limit_ && n >= *limit_) break;
      sink(ev);
      ++n;
    }
    return {};
  }

 private:
  // With a limit smaller than the number of ids, the newest matches are
  // returned: every listed id is read and the cut happens on the ordered
  // result, not on whichever ids happened to be looked up first.
  StoreResult<void> run_ids() {
    for (const auto& id : f_.ids) {
      auto ev = db_.get_event(txn_, id.data());
      if (!ev) return store_fail(ev.error());
      if (!*ev) continue;
      if (!f_.match_event(**ev)) continue;
      results_.emplace(order_key(**ev), std::move(**ev));
    }
    return {};
  }

  // Visits the entries of one range newest first. only_ids restricts the
  // entries visited (the author-and-kind join).
  StoreResult<void> scan(Range& range, bool entry_errors_fail, bool stop_after_first,
                         const std::set<Bytes32>* only_ids) {
    std::uint64_t counter = 0;
    while (true) {
      auto entry = range.next();
      if (!entry) {
        if (entry_errors_fail) return store_fail(entry.error());
        return {};
      }
      if (!*entry) return {};
      const MDB_val& idv = (*entry)->value;
      if (idv.mv_size != 32) {
        if (entry_errors_fail) return store_fail(StoreError::not_found());
        continue;
      }
      const auto* id = static_cast<const std::uint8_t*>(idv.mv_data);
      if (only_ids) {
        Bytes32 b;
        std::memcpy(b.data(), id, 32);
        if (!only_ids->contains(b)) continue;
      }
      auto ev = db_.get_event(txn_, id);
      if (!ev) return store_fail(ev.error());
      if (!*ev) return store_fail(StoreError::not_found());
      if ((*ev)->created_at < since_) return {};
      if (!f_.match_event(**ev)) continue;
      results_.emplace(order_key(**ev), std::move(**ev));
      ++counter;
      if (limit_ && counter >= *limit_) return {};
      if (stop_after_first) return {};
    }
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
      auto ev = db_.get_event(txn_, static_cast<const std::uint8_t*>(idv.mv_data));
      if (!ev || !*ev) continue;
      if (!f_.match_event(**ev)) continue;
      sink(**ev);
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
  std::map<OrderKey, DatabaseEvent> results_;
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
