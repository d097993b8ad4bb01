/*
 * Supplies event databases as corvex::SharedCorvex handles, backed either by an LMDB directory or
 * by memory. On the LMDB path the directory is created first and the store is then built in it.
 * Each of these steps reports failure as an Io error that begins with the caller's own words, so
 * the two can be told apart. The check for an existing store stays outside that path and only
 * looks at the file system.
 */
#include "src/nostr/lifecycle/lifecycle_database.hpp"

#include <system_error>

#include "pellam/memory_database.hpp"
#include "platform/async/runtime.hpp"
#include "varnel/src/store/varnel.hpp"

namespace vesk::nostr::lifecycle {

namespace asio = boost::asio;

asio::awaitable<platform::Result<void>> create_database_directory(const std::filesystem::path& dir,
                                                                  std::string_view failure) {
  // The closure owns a copy of the path, so the work on the blocking pool does not depend on the
  // caller's reference.
  auto make_dir = [dir] {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return ec;
  };
  auto ec = co_await platform::async::run_blocking(std::move(make_dir));
  // Only the error code decides: create_directories returns false for a directory that already
  // exists, which counts as success here.
  if (ec)
    co_return platform::fail(std::string(failure) + " " + dir.string() + ": " + ec.message(), platform::ErrorKind::Io);
  co_return platform::Result<void>{};
}

asio::awaitable<platform::Result<corvex::SharedCorvex>> open_lmdb_database(const std::filesystem::path& dir,
                                                                           std::string_view failure) {
  varnel::store::VarnelBuilder builder(dir);
  builder.process_nip09 = false;
  builder.process_nip62 = false;
  auto opened = co_await varnel::store::Varnel::build(std::move(builder));
  if (!opened)
    co_return platform::fail(std::string(failure) + " " + dir.string() + ": " + opened.error().display(),
                             platform::ErrorKind::Io);
  co_return corvex::SharedCorvex(std::move(*opened));
}

asio::awaitable<platform::Result<corvex::SharedCorvex>> open_lmdb_database_in(const std::filesystem::path& dir,
                                                                              std::string_view create_failure,
                                                                              std::string_view open_failure) {
  VESK_CO_TRY_VOID(co_await create_database_directory(dir, create_failure));
  auto opened = co_await open_lmdb_database(dir, open_failure);
  co_return opened;
}

std::optional<std::string> missing_lmdb_store(const std::filesystem::path& dir) {
  std::error_code ec;
  // Given an error code, these checks do not throw; a path that cannot be examined, say for lack
  // of permission, yields false and is reported as missing.
  if (!std::filesystem::is_directory(dir, ec)) return "no such directory (check --relay-data-path)";
  if (!std::filesystem::is_regular_file(dir / "data.mdb", ec))
    return "no event store there: it holds no data.mdb (check --relay-data-path)";
  return std::nullopt;
}

corvex::SharedCorvex in_memory_database() {
  pellam::MemoryOptions options;
  options.process_nip09 = false;
  options.process_nip62 = false;
  return std::make_shared<pellam::MemoryDatabase>(pellam::MemoryStore(std::nullopt, std::move(options)));
}

}  // namespace vesk::nostr::lifecycle
