#pragma once
// Both event-store backends behind Corvex, opened the same way for tests
// that must hold for either.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

#include "corvex/corvex.hpp"
#include "pellam/memory_database.hpp"
#include "store_support/events.hpp"
#include "store_support/runner.hpp"
#include "varnel/src/store/varnel.hpp"

namespace store_test {

enum class Backend { Lmdb, Memory };

inline std::string backend_name(Backend b) { return b == Backend::Lmdb ? "LMDB" : "in-memory"; }

struct StoreFlags {
  bool nip09 = true;
  bool nip62 = true;
  std::optional<std::size_t> max_events;  // memory only
};

// Opens a fresh store of the backend under dir.
inline corvex::SharedCorvex open_store(Runner& rt, Backend backend, const TempDir& dir,
                                       StoreFlags flags = {}) {
  if (backend == Backend::Memory) {
    pellam::MemoryOptions o;
    o.process_nip09 = flags.nip09;
    o.process_nip62 = flags.nip62;
    return std::make_shared<pellam::MemoryDatabase>(pellam::MemoryStore(flags.max_events, std::move(o)));
  }
  varnel::store::VarnelBuilder b(dir.path() / "lmdb");
  b.process_nip09 = flags.nip09;
  b.process_nip62 = flags.nip62;
  b.map_size = std::size_t{1} << 30;
  auto db = rt.run(varnel::store::Varnel::build(std::move(b)));
  if (!db) throw std::runtime_error(db.error().display());
  return *db;
}

}  // namespace store_test
