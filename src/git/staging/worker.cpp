#include "src/git/staging/worker.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "src/git/staging/promote.hpp"
#include "src/git/staging/registry_scan.hpp"
#include "src/git/staging/view.hpp"
#include "src/git/storage/write_lease.hpp"

namespace vesk::git::staging::worker {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using platform::fail;
using platform::Result;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::git::staging";

bool under(const fs::path& p, const fs::path& root) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri) {
    if (ri->empty()) continue;
    if (pi == p.end() || *pi != *ri) return false;
    ++pi;
  }
  return true;
}

asio::awaitable<Result<Compaction>> maintain_one(const fs::path& view) {
  auto resolve_job = [view] { return View::resolve(view); };
  VESK_CO_TRY(auto resolved, co_await platform::async::run_blocking(std::move(resolve_job)));
  if (!resolved) co_return Compaction::Complete;
  VESK_CO_TRY(auto lease, co_await resolved->storage.try_write_lease_until(resolved->family, Clock::now() + kLeaseWait));
  if (!lease) co_return fail("family is busy", platform::ErrorKind::Busy);
  auto job = [view, held = std::make_shared<storage::FamilyWriteLease>(std::move(*lease))]() mutable {
    auto lease_here = std::move(held);  // released on this thread when compaction ends
    return compact(view);
  };
  co_return co_await platform::async::run_blocking(std::move(job));
}

}  // namespace

Clock::duration next_retry_delay(Clock::duration current) {
  return std::min<Clock::duration>(current * 2, kMaxRetryDelay);
}

Result<void> recover(const storage::LocalGitStorage& storage) {
  VESK_TRY(auto records, list_registry(storage));
  for (const auto& file : records) {
    auto one = [&]() -> Result<void> {
      VESK_TRY(auto record, read_registry_file(file));
      VESK_TRY(auto rel, plain_view_path(record.view, "invalid view path"));
      fs::path view = storage.root() / rel;
      std::error_code ec;
      if (fs::exists(view, ec)) {
        request_maintenance(view);
        return {};
      }
      if (ec) return fail(platform::Error(ec.message(), platform::ErrorKind::Io).context("inspect " + view.string()));
      return View::unregister(file);
    }();
    if (!one)
      VESK_LOG_WARN(kTarget, "Cannot recover staged Git view", platform::log::field("record", file.string()),
                    platform::log::field("error", one.error().report()));
  }
  return {};
}

asio::awaitable<std::optional<Clock::time_point>> maintain_due(const storage::LocalGitStorage& storage,
                                                               const fs::path& canonical_root,
                                                               std::shared_ptr<PrsRepoCleanup> cleanup) {
  std::vector<std::pair<fs::path, QueueEntry>> due;
  std::optional<Clock::time_point> earliest;
  {
    auto q = queue();
    auto now = Clock::now();
    for (auto it = q->begin(); it != q->end();) {
      if (!under(it->first, canonical_root)) {
        it = q->erase(it);
      } else if (it->second.due <= now) {
        due.emplace_back(it->first, it->second);
        it = q->erase(it);
      } else {
        if (!earliest || it->second.due < *earliest) earliest = it->second.due;
        ++it;
      }
    }
  }

  for (auto& [view, entry] : due) {
    auto result = co_await maintain_one(view);
    if (result) {
      if (*result == Compaction::Complete && cleanup) co_await cleanup->remove_prs_repo_if_empty(storage.root(), view);
      continue;
    }
    VESK_LOG_DEBUG(kTarget, "Staging maintenance will retry", platform::log::field("view", view.string()),
                   platform::log::field("error", result.error().report()));
    auto retry_at = Clock::now() + entry.retry_delay;
    {
      auto q = queue();
      // A request queued meanwhile wins: it is due now and starts over.
      if (!q->contains(view)) q.map()[view] = QueueEntry{retry_at, next_retry_delay(entry.retry_delay)};
      auto& e = q.map()[view];
      if (!earliest || e.due < *earliest) earliest = e.due;
    }
  }
  co_return earliest;
}

asio::awaitable<void> run_worker(storage::LocalGitStorage storage,
                                 std::shared_ptr<PrsRepoCleanup> cleanup) {
  std::error_code ec;
  fs::path root = fs::canonical(storage.root(), ec);
  if (ec) {
    VESK_LOG_WARN(kTarget, "Cannot start staging maintenance",
                  platform::log::field("error", fmt::format("canonicalize {}: {}", storage.root().string(), ec.message())));
    co_return;
  }
  auto recover_job = [storage] { return recover(storage); };
  auto recovered = co_await platform::async::run_blocking(std::move(recover_job));
  if (!recovered)
    VESK_LOG_WARN(kTarget, "Staging registry recovery failed", platform::log::field("result", recovered.error().report()));

  for (;;) {
    // Registered before the queue is looked at, so a request arriving in
    // between still wakes us.
    auto ticket = wake().subscribe();
    auto earliest = co_await maintain_due(storage, root, cleanup);
    if (earliest && *earliest <= Clock::now()) continue;
    if (earliest) co_await ticket.wait_until(*earliest);
    else co_await ticket.wait();
  }
}

}  // namespace vesk::git::staging::worker
