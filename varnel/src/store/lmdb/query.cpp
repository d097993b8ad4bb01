// Query planning and execution: choose the narrowest index for the filter,
// walk its ranges newest first, test every candidate with the full filter and
// hand the survivors back in result order within the limit.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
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

// Collected queries judge their candidates a window at a time; windows of at
// least kParallelFrom candidates are shared with helper threads in slices of
// kSlice, by at most kMaxHelpers helpers. Reading a record is mostly waiting
// for memory, so a few threads reading at once cut a large query's time.
constexpr std::size_t kUnlimitedWindow = 1024;
constexpr std::size_t kParallelFrom = 128;
constexpr std::size_t kSlice = 32;
constexpr std::size_t kMaxHelpers = 3;

// One index range of a merged walk, with its current entry.
struct Source {
  Range range;
  bool entry_errors_fail = false;  // a bad entry fails the query instead of ending this range
  bool first_only = false;         // only the newest match counts (replaceable kinds)
  bool lenient = false;            // records that are absent or unreadable are passed over (the "ci" walk)
  bool finished = false;
  std::string_view key;
  MDB_val value{};

  std::string_view order() const { return key.substr(key.size() - kOrderSuffix); }
};

// An entry of the merged walk: the event it names, or the error that fails
// the query once the walk reaches it.
struct Candidate {
  Bytes32 id{};
  std::size_t source = 0;
  std::optional<StoreError> error;
  bool lenient = false;  // from its source
};

enum class Visit { Skip, EndRange, Match };

// Reads the record of id into scratch and tests it against the filter.
StoreResult<Visit> judge(const Lmdb& db, MDB_txn* txn, const DatabaseFilter& f, std::uint64_t since,
                         const std::uint8_t* id, DatabaseEvent& scratch) {
  auto found = db.get_event_into(txn, id, scratch);
  if (!found) return store_fail(found.error());
  if (!*found) return store_fail(StoreError::not_found());
  if (scratch.created_at < since) return Visit::EndRange;
  if (!f.match_event(scratch)) return Visit::Skip;
  return Visit::Match;
}

// What a collected query keeps of each survivor: nothing (a count), the
// event, or the event as a relay message written straight from its record.
struct Keep {
  enum Kind { Nothing, Events, Messages } kind = Nothing;
  std::string_view prefix;  // Messages: the text before each event's JSON
};

// The verdict on one candidate of a window, with what is kept of it.
struct Judged {
  Visit visit = Visit::Skip;
  std::optional<StoreError> error;
  std::optional<pn::Event> event;
  std::string message;
};

void keep_into(const Keep& keep, const DatabaseEvent& e, Judged& out) {
  if (keep.kind == Keep::Events) {
    out.event = e.into_owned();
  } else if (keep.kind == Keep::Messages) {
    out.message.assign(keep.prefix);
    e.append_json(out.message);
    out.message += ']';
  }
}

void judge_into(const Lmdb& db, MDB_txn* txn, const DatabaseFilter& f, std::uint64_t since, const Candidate& c,
                const Keep& keep, DatabaseEvent& scratch, Judged& out) {
  if (c.error) return;
  auto v = judge(db, txn, f, since, c.id.data(), scratch);
  if (!v) {
    if (!c.lenient) out.error = v.error();
    return;
  }
  // The "ci" walk has no early time check: match_event judges the time.
  out.visit = c.lenient && *v == Visit::EndRange ? Visit::Skip : *v;
  if (*v == Visit::Match) keep_into(keep, scratch, out);
}

// A window judged by the query's thread and its helpers. Slices are claimed
// one at a time; the query's thread claims whatever is left and then waits
// only for slices already being judged, so it never waits for a helper that
// has not started.
struct SharedWindow {
  const Lmdb* db = nullptr;
  const DatabaseFilter* filter = nullptr;
  std::uint64_t since = 0;
  Keep keep;
  const Candidate* candidates = nullptr;
  Judged* judged = nullptr;
  std::size_t count = 0;
  std::size_t slices = 0;
  std::uint64_t snapshot = 0;  // helpers judge only in this snapshot
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::condition_variable cv;
  std::size_t done = 0;  // guarded by mu

  void work(MDB_txn* txn, DatabaseEvent& scratch) {
    while (true) {
      std::size_t k = next.fetch_add(1);
      if (k >= slices) return;
      std::size_t from = k * kSlice, to = std::min(count, from + kSlice);
      try {
        for (std::size_t i = from; i < to; ++i)
          judge_into(*db, txn, *filter, since, candidates[i], keep, scratch, judged[i]);
      } catch (const std::exception& e) {
        for (std::size_t i = from; i < to; ++i) judged[i].error = StoreError::thread(e.what());
      }
      std::lock_guard lk(mu);
      if (++done == slices) cv.notify_all();
    }
  }
};

// One query run: the converted filter, the window and the limit.
//
// The index ranges of a filter (one per author, kind or tag value, or their
// combinations) are each in result order, so they are merged as they are
// read: every survivor is handed on at once, an event listed by several
// ranges is judged once, and the walk stops at the limit.
class Executor {
 public:
  Executor(const Lmdb& db, MDB_txn* txn, DatabaseFilter filter, std::optional<std::uint64_t> limit)
      : db_(db), txn_(txn), f_(std::move(filter)), limit_(limit) {
    since_ = f_.since.value_or(0);
    until_ = f_.until.value_or(kMaxTime);
  }

  // Opens the index ranges of a plan that walks ranges.
  StoreResult<void> open(QueryFilterPattern p) {
    switch (p) {
      case QueryFilterPattern::Ids:
        break;
      case QueryFilterPattern::Scraping: {
        auto r = add(db_.ci_iter(txn_, since_, until_));
        if (!r) return r;
        sources_.back().lenient = true;
        break;
      }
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
    return {};
  }

  // Hands every survivor to the sink in result order, judging one candidate
  // at a time, so the walk reads no further than the limit needs.
  StoreResult<void> run(QueryFilterPattern p, const EventSink& sink) {
    if (p == QueryFilterPattern::Ids) return run_ids(sink);
    auto opened = open(p);
    if (!opened) return opened;
    std::uint64_t emitted = 0;
    std::optional<Bytes32> last;  // the event judged last: another range's entry of it is skipped
    while (true) {
      auto c = next_candidate();
      if (!c) return store_fail(c.error());
      if (!*c) return {};
      if ((*c)->error) return store_fail(*(*c)->error);
      if (last && *last == (*c)->id) continue;
      last = (*c)->id;
      Source& s = sources_[(*c)->source];
      Judged j;
      judge_into(db_, txn_, f_, since_, **c, Keep{}, scratch_, j);
      if (j.error) return store_fail(*j.error);
      switch (j.visit) {
        case Visit::Skip: break;
        case Visit::EndRange: s.finished = true; break;
        case Visit::Match:
          sink(scratch_);
          if (limit_ && ++emitted >= *limit_) return {};
          if (s.first_only) s.finished = true;
          break;
      }
    }
  }

  // The survivors in result order, owned (events), as relay messages
  // (messages) or only counted (both null). Candidates are judged a window
  // at a time, with helper threads when the window is large and a helper is
  // given.
  StoreResult<std::size_t> collect(QueryFilterPattern p, std::vector<pn::Event>* out, const ReadHelper* helper,
                                   corvex::EncodedEvents* messages = nullptr, std::string_view prefix = {}) {
    Keep keep;
    if (out) keep.kind = Keep::Events;
    if (messages) keep = Keep{Keep::Messages, prefix};
    if (p == QueryFilterPattern::Ids) {
      std::size_t n = 0;
      auto r = run(p, [&](const DatabaseEvent& e) {
        if (out) out->push_back(e.into_owned());
        if (messages) {
          Judged j;
          keep_into(keep, e, j);
          messages->push_back(corvex::EncodedEvent{pn::EventId::from_bytes(e.id), std::move(j.message)});
        }
        ++n;
      });
      if (!r) return store_fail(r.error());
      return n;
    }
    auto opened = open(p);
    if (!opened) return store_fail(opened.error());
    std::uint64_t emitted = 0;
    std::vector<Candidate> window;
    std::vector<Judged> judged;
    std::optional<Bytes32> last;  // the event judged last: another range's entry of it is skipped
    // A window holds what the limit still needs; after a window in which
    // most candidates failed the filter (a search, say), the next one is
    // twice as large, so a sparse walk is not judged a handful at a time.
    std::size_t earned = 0;
    while (!limit_ || emitted < *limit_) {
      const std::size_t want =
          limit_ ? std::max(earned, static_cast<std::size_t>(std::min<std::uint64_t>(*limit_ - emitted, kUnlimitedWindow)))
                 : kUnlimitedWindow;
      window.clear();
      while (window.size() < want) {
        auto c = next_candidate();
        if (!c) return store_fail(c.error());
        if (!*c) break;
        window.push_back(std::move(**c));
      }
      if (window.empty()) break;
      judged.clear();
      judged.resize(window.size());
      auto j = judge_window(window, judged, keep, helper);
      if (!j) return store_fail(j.error());
      // In walk order, so finished ranges, errors and the limit take effect
      // exactly as if each candidate had been judged alone.
      const std::uint64_t emitted_before = emitted;
      for (std::size_t i = 0; i < window.size(); ++i) {
        const Candidate& c = window[i];
        Source& s = sources_[c.source];
        if (s.finished) continue;
        if (c.error) return store_fail(*c.error);
        if (last && *last == c.id) continue;
        last = c.id;
        if (judged[i].error) return store_fail(*judged[i].error);
        switch (judged[i].visit) {
          case Visit::Skip: break;
          case Visit::EndRange: s.finished = true; break;
          case Visit::Match:
            if (out) out->push_back(std::move(*judged[i].event));
            if (messages)
              messages->push_back(corvex::EncodedEvent{pn::EventId::from_bytes(c.id.data()), std::move(judged[i].message)});
            ++emitted;
            if (limit_ && emitted >= *limit_) return static_cast<std::size_t>(emitted);
            if (s.first_only) s.finished = true;
            break;
        }
      }
      if (window.size() < want) break;
      if ((emitted - emitted_before) * 2 < window.size()) earned = std::min(window.size() * 2, kUnlimitedWindow);
    }
    return static_cast<std::size_t>(emitted);
  }

 private:
  StoreResult<void> add(StoreResult<Range> range, bool entry_errors_fail = false, bool first_only = false) {
    if (!range) return store_fail(range.error());
    sources_.push_back(Source{std::move(*range), entry_errors_fail, first_only, false, false, {}, {}});
    return {};
  }

  // Moves a source to its next entry. False when the range is finished, by
  // its end or by an entry that ends it; a bad entry of a range whose errors
  // fail the query is kept as the source's error.
  bool advance(Source& s, std::optional<StoreError>& error) {
    while (true) {
      auto entry = s.range.next();
      if (!entry) {
        if (s.entry_errors_fail) error = entry.error();
        return false;
      }
      if (!*entry) return false;
      if ((*entry)->key.size() < kOrderSuffix) {
        if (s.entry_errors_fail) {
          error = StoreError::not_found();
          return false;
        }
        continue;
      }
      s.key = (*entry)->key;
      s.value = (*entry)->value;
      return true;
    }
  }

  bool later(std::size_t a, std::size_t b) const { return sources_[a].order() > sources_[b].order(); }

  void push(std::size_t i) {
    heap_.push_back(i);
    std::push_heap(heap_.begin(), heap_.end(), [this](std::size_t a, std::size_t b) { return later(a, b); });
  }

  // Advances source i and puts it back in the heap, or reports its error.
  std::optional<Candidate> refill(std::size_t i) {
    std::optional<StoreError> error;
    if (advance(sources_[i], error)) {
      push(i);
      return std::nullopt;
    }
    if (!error) return std::nullopt;
    // Not marked finished: a range finished before its error was reached
    // (by a match of a replaceable kind) must not fail the query.
    return Candidate{{}, i, std::move(error)};
  }

  // The next candidate of the merged walk in result order; none when every
  // range is finished. A source is advanced only when the next candidate is
  // asked for, so a finished range is never read further. An event that
  // several ranges list comes once from each, one after another.
  StoreResult<std::optional<Candidate>> next_candidate() {
    if (!primed_) {
      primed_ = true;
      heap_.reserve(sources_.size());
      for (std::size_t i = 0; i < sources_.size(); ++i) {
        if (auto bad = refill(i)) pending_errors_.push_back(std::move(*bad));
      }
    }
    if (!pending_errors_.empty()) {
      Candidate c = std::move(pending_errors_.front());
      pending_errors_.erase(pending_errors_.begin());
      return std::optional<Candidate>(std::move(c));
    }
    while (true) {
      if (popped_) {
        std::size_t i = *popped_;
        popped_.reset();
        if (!sources_[i].finished) {
          if (auto bad = refill(i)) return std::optional<Candidate>(std::move(*bad));
        }
      }
      if (heap_.empty()) return std::optional<Candidate>();
      std::pop_heap(heap_.begin(), heap_.end(), [this](std::size_t a, std::size_t b) { return later(a, b); });
      const std::size_t i = heap_.back();
      heap_.pop_back();
      Source& s = sources_[i];
      if (s.finished) continue;
      popped_ = i;
      if (s.value.mv_size != 32) {
        if (s.entry_errors_fail) return std::optional<Candidate>(Candidate{{}, i, StoreError::not_found()});
        continue;
      }
      Candidate c;
      c.source = i;
      c.lenient = s.lenient;
      std::memcpy(c.id.data(), s.value.mv_data, 32);
      if (filter_by_ids_ && !only_ids_.contains(c.id)) continue;
      return std::optional<Candidate>(std::move(c));
    }
  }

  StoreResult<void> judge_window(const std::vector<Candidate>& window, std::vector<Judged>& judged, const Keep& keep,
                                 const ReadHelper* helper) {
    const std::size_t n = window.size();
    if (!helper || !*helper || n < kParallelFrom) {
      for (std::size_t i = 0; i < n; ++i) judge_into(db_, txn_, f_, since_, window[i], keep, scratch_, judged[i]);
      return {};
    }
    auto shared = std::make_shared<SharedWindow>();
    shared->db = &db_;
    shared->filter = &f_;
    shared->since = since_;
    shared->keep = keep;
    shared->candidates = window.data();
    shared->judged = judged.data();
    shared->count = n;
    shared->slices = (n + kSlice - 1) / kSlice;
    shared->snapshot = mdb_txn_id(txn_);
    const std::size_t helpers = std::min(kMaxHelpers, n / (2 * kSlice));
    for (std::size_t h = 0; h < helpers; ++h) {
      (*helper)([shared](MDB_txn* txn) {
        // A helper that starts late, or in a newer snapshot, leaves the work
        // to the others.
        if (shared->next.load() >= shared->slices) return;
        if (mdb_txn_id(txn) != shared->snapshot) return;
        DatabaseEvent scratch;
        shared->work(txn, scratch);
      });
    }
    shared->work(txn_, scratch_);
    std::unique_lock lk(shared->mu);
    shared->cv.wait(lk, [&] { return shared->done == shared->slices; });
    return {};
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

  const Lmdb& db_;
  MDB_txn* txn_;
  DatabaseFilter f_;
  std::optional<std::uint64_t> limit_;
  std::uint64_t since_ = 0;
  std::uint64_t until_ = kMaxTime;
  std::vector<Source> sources_;
  std::vector<std::size_t> heap_;  // min-heap of sources by their current entry's order
  bool primed_ = false;
  std::optional<std::size_t> popped_;  // the source of the last candidate, advanced on the next request
  std::vector<Candidate> pending_errors_;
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

StoreResult<std::vector<pn::Event>> Lmdb::query_events(MDB_txn* txn, pn::Filter filter,
                                                       const ReadHelper* helper) const {
  std::vector<pn::Event> out;
  if (filter.since && filter.until && *filter.since > *filter.until) return out;
  auto limit = filter.limit;
  if (limit && *limit == 0) return out;
  // Room for a full page up front: growing a vector of events one
  // reallocation at a time showed up in every large query.
  if (limit) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*limit, 1024)));
  QueryFilterPattern p = choose_pattern(filter);
  VESK_LOG_DEBUG(kLogTarget, fmt::format("Querying by pattern: {}", pattern_name(p)));
  Executor ex(*this, txn, DatabaseFilter::from(std::move(filter)), limit);
  auto r = ex.collect(p, &out, helper);
  if (!r) return store_fail(r.error());
  return out;
}

StoreResult<corvex::EncodedEvents> Lmdb::query_encoded(MDB_txn* txn, pn::Filter filter, std::string_view prefix,
                                                       const ReadHelper* helper) const {
  corvex::EncodedEvents out;
  if (filter.since && filter.until && *filter.since > *filter.until) return out;
  auto limit = filter.limit;
  if (limit && *limit == 0) return out;
  if (limit) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*limit, 1024)));
  QueryFilterPattern p = choose_pattern(filter);
  Executor ex(*this, txn, DatabaseFilter::from(std::move(filter)), limit);
  auto r = ex.collect(p, nullptr, helper, &out, prefix);
  if (!r) return store_fail(r.error());
  return out;
}

StoreResult<std::size_t> Lmdb::count(MDB_txn* txn, pn::Filter filter, const ReadHelper* helper) const {
  if (filter.ids || filter.authors || filter.kinds || filter.search || !filter.tags.empty()) {
    if (filter.since && filter.until && *filter.since > *filter.until) return std::size_t{0};
    auto limit = filter.limit;
    if (limit && *limit == 0) return std::size_t{0};
    QueryFilterPattern p = choose_pattern(filter);
    Executor ex(*this, txn, DatabaseFilter::from(std::move(filter)), limit);
    return ex.collect(p, nullptr, helper);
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
