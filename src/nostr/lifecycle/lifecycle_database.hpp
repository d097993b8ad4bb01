#pragma once
// The event databases behind the lifecycle stores (and the main store): a
// directory created on demand, an LMDB event database opened in it, or an
// unbounded in-memory one. Their own NIP-09 and NIP-62 processing is always
// off: they hold deletion requests and copies of deleted events, which must
// never act inside them.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvex/corvex.hpp"
#include "platform/base/error.hpp"

namespace vesk::nostr::lifecycle {

// Creates `dir` with all missing parents, on the blocking pool. Failure:
// "<failure> <dir>: <error>".
boost::asio::awaitable<platform::Result<void>> create_database_directory(const std::filesystem::path& dir,
                                                                         std::string_view failure);

// Opens (creating when missing) an LMDB event database in the existing
// `dir` with the store builder's defaults (32 GiB map, 126 readers).
// Failure: "<failure> <dir>: <error>".
boost::asio::awaitable<platform::Result<corvex::SharedCorvex>> open_lmdb_database(const std::filesystem::path& dir,
                                                                                  std::string_view failure);

// Both steps.
boost::asio::awaitable<platform::Result<corvex::SharedCorvex>> open_lmdb_database_in(
    const std::filesystem::path& dir, std::string_view create_failure, std::string_view open_failure);

// Why `dir` holds no LMDB event database (no such directory, or no data.mdb
// there), ending with "(check --relay-data-path)"; nothing when it holds
// one. Opening one creates it: the maintenance commands ask this first, so
// that a mistyped path is an error and not a new empty store. Blocking.
std::optional<std::string> missing_lmdb_store(const std::filesystem::path& dir);

// An in-memory event database without an event bound.
corvex::SharedCorvex in_memory_database();

}  // namespace vesk::nostr::lifecycle
