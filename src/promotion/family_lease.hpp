#pragma once
// Running blocking git work that writes into a repository's family (object
// copies, ref alignment) under that family's write lease, so that it never
// races a push, a staging promotion or a compaction of the same family. A
// repository that is no thin view has no family and needs no lease.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/async/runtime.hpp"
#include "platform/base/error.hpp"
#include "src/git/staging/view.hpp"
#include "src/git/storage/write_lease.hpp"

namespace vesk::git::sync {

// Waits for the write lease of the family `repo` is a thin view of; nothing
// for a repository without a family. Never call it while holding that
// family's lease (the lease is not re-entrant).
boost::asio::awaitable<platform::Result<std::optional<storage::FamilyWriteLease>>> lease_family_of(
    std::filesystem::path repo);

// `job` on the blocking pool under the lease of `repo`'s family.
template <class F>
boost::asio::awaitable<platform::Result<std::invoke_result_t<F&>>> run_under_family_lease(std::filesystem::path repo,
                                                                                          F job) {
  using R = std::invoke_result_t<F&>;
  auto lease = co_await lease_family_of(std::move(repo));
  if (!lease) co_return std::unexpected(std::move(lease).error());
  if constexpr (std::is_void_v<R>) {
    co_await platform::async::run_blocking(std::move(job));
    co_return platform::Result<void>{};
  } else {
    R out = co_await platform::async::run_blocking(std::move(job));
    co_return platform::Result<R>(std::move(out));
  }
}

}  // namespace vesk::git::sync
