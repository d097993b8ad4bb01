#pragma once
// Thin RAII wrappers over the LMDB C API: the environment, transactions,
// cursors and key ranges, with every failure as a StoreError value.
#include <lmdb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "varnel/src/store/error.hpp"

namespace varnel::store::lmdb {

// Closes the environment when the last copy of an Lmdb handle goes.
struct EnvHandle {
  MDB_env* env = nullptr;
  explicit EnvHandle(MDB_env* e) : env(e) {}
  ~EnvHandle() {
    if (env) mdb_env_close(env);
  }
  EnvHandle(const EnvHandle&) = delete;
  EnvHandle& operator=(const EnvHandle&) = delete;
};

inline MDB_val to_val(std::string_view s) {
  return MDB_val{s.size(), const_cast<char*>(s.data())};
}
inline MDB_val to_val(std::span<const std::uint8_t> s) {
  return MDB_val{s.size(), const_cast<std::uint8_t*>(s.data())};
}
inline std::string_view as_view(const MDB_val& v) {
  return std::string_view(static_cast<const char*>(v.mv_data), v.mv_size);
}
inline std::span<const std::uint8_t> as_bytes(const MDB_val& v) {
  return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(v.mv_data), v.mv_size);
}

// A transaction that aborts when dropped without a commit.
class Txn {
 public:
  Txn() = default;
  static StoreResult<Txn> begin(MDB_env* env, bool read_only) {
    MDB_txn* t = nullptr;
    int rc = mdb_txn_begin(env, nullptr, read_only ? MDB_RDONLY : 0, &t);
    if (rc != 0) return store_fail(StoreError::lmdb(rc));
    Txn out;
    out.txn_ = t;
    return out;
  }
  Txn(Txn&& o) noexcept : txn_(std::exchange(o.txn_, nullptr)) {}
  Txn& operator=(Txn&& o) noexcept {
    if (this != &o) {
      abort();
      txn_ = std::exchange(o.txn_, nullptr);
    }
    return *this;
  }
  ~Txn() { abort(); }

  MDB_txn* get() const { return txn_; }
  StoreResult<void> commit() {
    MDB_txn* t = std::exchange(txn_, nullptr);
    int rc = mdb_txn_commit(t);
    if (rc != 0) return store_fail(StoreError::lmdb(rc));
    return {};
  }
  void abort() {
    if (txn_) mdb_txn_abort(std::exchange(txn_, nullptr));
  }

 private:
  MDB_txn* txn_ = nullptr;
};

inline StoreResult<std::optional<MDB_val>> get(MDB_txn* txn, MDB_dbi dbi, std::string_view key) {
  MDB_val k = to_val(key), v{};
  int rc = mdb_get(txn, dbi, &k, &v);
  if (rc == MDB_NOTFOUND) return std::optional<MDB_val>();
  if (rc != 0) return store_fail(StoreError::lmdb(rc));
  return std::optional<MDB_val>(v);
}

inline StoreResult<void> put(MDB_txn* txn, MDB_dbi dbi, std::string_view key, std::string_view value) {
  MDB_val k = to_val(key), v = to_val(value);
  int rc = mdb_put(txn, dbi, &k, &v, 0);
  if (rc != 0) return store_fail(StoreError::lmdb(rc));
  return {};
}

// True when the key was there.
inline StoreResult<bool> del(MDB_txn* txn, MDB_dbi dbi, std::string_view key) {
  MDB_val k = to_val(key);
  int rc = mdb_del(txn, dbi, &k, nullptr);
  if (rc == MDB_NOTFOUND) return false;
  if (rc != 0) return store_fail(StoreError::lmdb(rc));
  return true;
}

class Cursor {
 public:
  static StoreResult<Cursor> open(MDB_txn* txn, MDB_dbi dbi) {
    MDB_cursor* c = nullptr;
    int rc = mdb_cursor_open(txn, dbi, &c);
    if (rc != 0) return store_fail(StoreError::lmdb(rc));
    Cursor out;
    out.cur_ = c;
    return out;
  }
  Cursor() = default;
  Cursor(Cursor&& o) noexcept : cur_(std::exchange(o.cur_, nullptr)) {}
  Cursor& operator=(Cursor&& o) noexcept {
    if (this != &o) {
      if (cur_) mdb_cursor_close(cur_);
      cur_ = std::exchange(o.cur_, nullptr);
    }
    return *this;
  }
  ~Cursor() {
    if (cur_) mdb_cursor_close(cur_);
  }
  MDB_cursor* get() const { return cur_; }

 private:
  MDB_cursor* cur_ = nullptr;
};

// The keys from start (inclusive) to end (exclusive), ascending.
class Range {
 public:
  struct Entry {
    std::string_view key;
    MDB_val value;
  };

  static StoreResult<Range> open(MDB_txn* txn, MDB_dbi dbi, std::string start, std::string end) {
    auto c = Cursor::open(txn, dbi);
    if (!c) return store_fail(c.error());
    Range r;
    r.cursor_ = std::move(*c);
    r.start_ = std::move(start);
    r.end_ = std::move(end);
    return r;
  }

  // The next entry, none at the end of the range, or the LMDB error of the
  // read (after which the range is finished).
  StoreResult<std::optional<Entry>> next() {
    if (done_) return std::optional<Entry>();
    MDB_val k{}, v{};
    int rc;
    if (!started_) {
      started_ = true;
      k = to_val(start_);
      rc = mdb_cursor_get(cursor_.get(), &k, &v, MDB_SET_RANGE);
    } else {
      rc = mdb_cursor_get(cursor_.get(), &k, &v, MDB_NEXT);
    }
    if (rc == MDB_NOTFOUND) {
      done_ = true;
      return std::optional<Entry>();
    }
    if (rc != 0) {
      done_ = true;
      return store_fail(StoreError::lmdb(rc));
    }
    std::string_view key = as_view(k);
    if (key.compare(end_) >= 0) {
      done_ = true;
      return std::optional<Entry>();
    }
    return std::optional<Entry>(Entry{key, v});
  }

 private:
  Cursor cursor_;
  std::string start_;
  std::string end_;
  bool started_ = false;
  bool done_ = false;
};

}  // namespace varnel::store::lmdb
