#include "src/promotion/family_lease.hpp"

#include <system_error>

#include "platform/base/log.hpp"
#include "src/promotion/log_target.hpp"

namespace vesk::git::sync {

namespace fs = std::filesystem;

boost::asio::awaitable<platform::Result<std::optional<storage::FamilyWriteLease>>> lease_family_of(fs::path repo) {
  auto resolve = [repo]() -> platform::Result<std::optional<staging::View>> {
    std::error_code ec;
    // Nothing to write into yet: the job finds that out itself.
    if (!fs::exists(repo, ec) || ec) return std::optional<staging::View>{};
    return staging::View::resolve(repo);
  };
  auto view = co_await platform::async::run_blocking(std::move(resolve));
  if (!view) {
    // Alternates that lead to no family of ours: there is no family to guard.
    VESK_LOG_WARN(kLogTarget, "Repository is not a thin view of a family; writing without its lease",
                  platform::log::field("repo_path", repo.string()), platform::log::field("error", view.error().display()));
    co_return std::optional<storage::FamilyWriteLease>{};
  }
  if (!*view) co_return std::optional<storage::FamilyWriteLease>{};
  auto lease = co_await (*view)->storage.write_lease((*view)->family);
  if (!lease) co_return std::unexpected(std::move(lease).error());
  co_return std::optional<storage::FamilyWriteLease>(std::move(*lease));
}

}  // namespace vesk::git::sync
