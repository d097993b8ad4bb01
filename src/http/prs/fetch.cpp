/*
 * Answers ref advertisements and upload-pack requests for contributor repositories, either by
 * delegating to the shared git handlers or by running git on a temporary repository that lives for
 * one request. Both handlers derive the path from the URL, probe it on the blocking pool, and take
 * the temporary route when the path is absent or the delegate reports RepositoryNotFound. TempRepo
 * owns the temporary directory throughout, so an early return still deletes it. A synthesised
 * upload-pack is read completely into memory before that directory is removed, whereas the
 * delegate may still be streaming when its handler returns.
 */
#include "src/http/prs/fetch.hpp"

#include <fmt/format.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <memory>
#include <system_error>

#include "platform/async/oneshot.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "platform/process/child.hpp"
#include "platform/process/run.hpp"
#include "src/git/git_command.hpp"
#include "src/git/subprocess/git_subprocess.hpp"
#include "src/http/git/streaming.hpp"
#include "src/quorl06/paths.hpp"

namespace vesk::quorl06::fetch {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;
namespace gh = git::handlers;
namespace pa = platform::async;
namespace pp = platform::process;
using git::protocol::GitService;
using git::storage::FamilyKey;
using git::storage::LocalGitStorage;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::quorl06::fetch";
constexpr std::size_t kChunk = 8192;

// Looks at the path itself without following a symlink, so a dangling link counts as present. A
// lookup error counts as absent, which sends the caller to the synthesised repository.
asio::awaitable<bool> path_exists(fs::path path) {
  auto job = [path = std::move(path)] {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec)) && !ec;
  };
  co_return co_await pa::run_blocking(std::move(job));
}

// Removal is file-system work: off the I/O threads.
asio::awaitable<void> remove_on_pool(TempRepo repo) {
  // The job owns the directory: if it is destroyed without running, the TempRepo destructor still
  // deletes it. After a normal run the path is empty and that destructor does nothing.
  auto job = [repo = std::move(repo)]() mutable { repo.remove(); };
  co_await pa::run_blocking(std::move(job));
}

// An identifier that FamilyKey rejects ends here as a storage error, before any directory is made.
// The job captures copies of the root and key, so it does not depend on the caller's references.
asio::awaitable<std::expected<TempRepo, GitError>> synthesise(const fs::path& git_root, const std::string& identifier) {
  auto family = FamilyKey::sha1(identifier);
  if (!family) co_return std::unexpected(GitError::storage(family.error().display()));
  auto job = [root = git_root, family = *family] { return init_empty_bare_repo(LocalGitStorage(root), family); };
  co_return co_await pa::run_blocking(std::move(job));
}

platform::Result<fs::path> contributor_repo(const fs::path& git_root, const endpoint::PrsUrl& url) {
  return paths::prs_repo_path(git_root, url.submitter, url.identifier);
}

// Runs detached, so it owns the pipe and shares ownership of the body rather than borrowing from
// the caller's frame. Closing the pipe after the write is what tells git that the request has
// ended.
asio::awaitable<void> feed(pp::Pipe pipe, std::shared_ptr<const std::string> body,
                           pa::OneshotSender<platform::Result<void>> done) {
  auto written = co_await pp::write_all_and_close(pipe, *body);
  (void)done.send(std::move(written));
}

asio::awaitable<void> drain(pp::Pipe pipe, pa::OneshotSender<std::string> done) {
  (void)done.send(co_await gh::read_stderr_to_end(std::move(pipe)));
}

// Standard output to its end, failing beyond `limit` bytes.
asio::awaitable<platform::Result<std::string>> read_bounded(pp::Pipe& pipe, std::size_t limit) {
  std::string out;
  std::array<char, kChunk> buf;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // Bytes are appended and measured before the error is looked at, so data is never dropped and
    // an oversized answer fails even if it has just ended. With a limit of 33554432 bytes, exactly
    // that many pass and one more fails; the buffer overshoots by at most one chunk of 8192.
    out.append(buf.data(), n);
    if (out.size() > limit)
      co_return platform::fail(fmt::format("git upload-pack output exceeds {} bytes", limit), platform::ErrorKind::Io);
    if (ec == asio::error::eof) co_return out;
    if (ec) co_return platform::fail(ec.message(), platform::ErrorKind::Io);
  }
}

}  // namespace

// The directory held so far is deleted before the new one is taken over. Without the self-check, a
// self-move would delete the directory it is meant to keep.
TempRepo& TempRepo::operator=(TempRepo&& o) noexcept {
  if (this != &o) {
    remove();
    dir_ = std::exchange(o.dir_, {});
  }
  return *this;
}

void TempRepo::remove() noexcept {
  if (dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
  if (ec)
    VESK_LOG_WARN(kTarget, "Failed to remove temporary /prs/ repository", platform::log::field("path", dir_.string()),
                  platform::log::field("error", ec.message()));
  // Cleared even when removal failed: the failure is logged once, and neither a later call nor the
  // destructor tries again.
  dir_.clear();
}

std::expected<TempRepo, GitError> init_empty_bare_repo(const LocalGitStorage& storage, const FamilyKey& family) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(GitError::io(ec.message()));
  std::string pattern = (base / "vesk-prs-XXXXXX").string();
  // mkdtemp creates the directory and overwrites the X characters in place, so `pattern` holds the
  // real path only after this call succeeds.
  if (::mkdtemp(pattern.data()) == nullptr)
    return std::unexpected(GitError::io(std::error_code(errno, std::generic_category()).message()));
  // From here on the directory has an owner, and each error return below removes it.
  TempRepo dir{fs::path(pattern)};

  pp::Command init = vesk::git::git_command({"init", "--bare", "--quiet", dir.path().string()});
  auto ran = pp::run_capture(init);
  if (!ran) return std::unexpected(GitError::spawn(ran.error().display()));
  if (!ran->status.success()) {
    const std::string err = pp::lossy_utf8(ran->stderr_data);
    VESK_LOG_WARN(kTarget, fmt::format("/prs/ empty-repo synthesis: git init --bare failed in {}: {}", dir.path().string(),
                                       gh::trim_whitespace(err)));
    return std::unexpected(GitError::process_failed(ran->status.code));
  }
  // A lookup error reads as "no family" and leaves a plain empty repository. Once the family is
  // found, though, failing to link to it fails the whole call.
  if (fs::exists(storage.family_repo_path(family), ec)) {
    if (auto thin = storage.configure_thin_view(family, dir.path()); !thin)
      return std::unexpected(GitError::storage(thin.error().display()));
  }
  return dir;
}

asio::awaitable<HandlerResult> handle_prs_info_refs(fs::path git_root, endpoint::PrsUrl url, GitService service,
                                                    std::optional<std::string> git_protocol,
                                                    std::optional<metrics::Metrics> metrics) {
  // Placeholder only: each branch below overwrites it before the result is counted and returned.
  HandlerResult result = std::unexpected(GitError::repository_not_found());
  auto repo = contributor_repo(git_root, url);
  if (!repo) {
    result = std::unexpected(GitError::storage(repo.error().display()));
  } else {
    bool found = false;
    if (co_await path_exists(*repo)) {
      VESK_LOG_DEBUG(kTarget, fmt::format("/prs/ info/refs: real repo found at {} — delegating", repo->string()));
      result = co_await gh::handle_info_refs(*repo, service, git_protocol);
      // Removed since the check: answered as the empty repository it now is.
      found = result || result.error().kind != GitError::Kind::RepositoryNotFound;
    }
    if (!found) {
      VESK_LOG_DEBUG(kTarget, fmt::format("/prs/ info/refs: synthesising empty bare repo for prs={}/{}",
                                          url.submitter.hex(), url.identifier));
      auto made = co_await synthesise(git_root, url.identifier);
      if (!made) {
        result = std::unexpected(made.error());
      } else {
        // The temporary repository has to outlast this call, so its removal is awaited afterwards,
        // whether or not the advertisement succeeded.
        result = co_await gh::handle_info_refs(made->path(), service, git_protocol);
        co_await remove_on_pool(std::move(*made));
      }
    }
  }
  const metrics::Metrics* m = metrics ? &*metrics : nullptr;
  gh::record_git_operation(m, service == GitService::UploadPack ? "fetch" : "push", result ? "success" : "error");
  co_return result;
}

asio::awaitable<HandlerResult> handle_prs_upload_pack(fs::path git_root, endpoint::PrsUrl url, std::string body,
                                                      std::optional<std::string> git_protocol,
                                                      std::optional<metrics::Metrics> metrics) {
  const metrics::Metrics* m = metrics ? &*metrics : nullptr;
  auto repo = contributor_repo(git_root, url);
  if (!repo) {
    gh::record_git_operation(m, "clone", "error");
    co_return std::unexpected(GitError::storage(repo.error().display()));
  }
  if (co_await path_exists(*repo)) {
    VESK_LOG_DEBUG(kTarget, fmt::format("/prs/ upload-pack: real repo found at {} — delegating", repo->string()));
    // Counts its own successes once git has streamed its answer.
    auto result = co_await gh::handle_upload_pack(*repo, body, git_protocol, metrics, std::nullopt);
    // Only RepositoryNotFound falls through to the empty repository, and it is not counted here
    // because the fallback records its own outcome. Any other error is counted and returned, so a
    // broken repository is not passed off as an empty one.
    if (result || result.error().kind != GitError::Kind::RepositoryNotFound) {
      if (!result) gh::record_git_operation(m, "clone", "error");
      co_return result;
    }
    // Removed since the check: served as the empty repository it now is.
  }
  VESK_LOG_DEBUG(kTarget, fmt::format("/prs/ upload-pack: synthesising empty bare repo for prs={}/{}",
                                      url.submitter.hex(), url.identifier));
  auto made = co_await synthesise(git_root, url.identifier);
  if (!made) {
    gh::record_git_operation(m, "clone", "error");
    co_return std::unexpected(made.error());
  }
  auto ran = co_await handle_prs_upload_pack_buffered(made->path(), std::move(body), std::move(git_protocol));
  co_await remove_on_pool(std::move(*made));
  // A refusal by git counts as an error even though the client still receives a response carrying
  // git's message.
  gh::record_git_operation(m, "clone", ran && ran->git_succeeded ? "success" : "error");
  if (!ran) co_return std::unexpected(ran.error());
  co_return std::move(ran->response);
}

asio::awaitable<std::expected<BufferedUploadPack, GitError>> handle_prs_upload_pack_buffered(
    fs::path repo, std::string body, std::optional<std::string> git_protocol) {
  auto ex = co_await asio::this_coro::executor;
  auto child = git::subprocess::GitSubprocess::spawn_with_object_directory(ex, GitService::UploadPack, repo, false,
                                                                          std::move(git_protocol), std::nullopt);
  if (!child) co_return std::unexpected(GitError::spawn(child.error().display()));
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  if (!in || !out || !err) co_return std::unexpected(GitError::io("git upload-pack pipes unavailable"));

  // The request goes in from its own task and standard error drains in
  // another, so that git never stalls on a full pipe while we read.
  auto request = std::make_shared<const std::string>(std::move(body));
  // Each detached task reports through its own channel, which lets this coroutine wait for both
  // before it returns.
  auto [fed_tx, fed_rx] = pa::oneshot<platform::Result<void>>();
  auto [err_tx, err_rx] = pa::oneshot<std::string>();
  asio::co_spawn(ex, feed(std::move(*in), request, std::move(fed_tx)), asio::detached);
  asio::co_spawn(ex, drain(std::move(*err), std::move(err_tx)), asio::detached);

  auto output = co_await read_bounded(*out, kMaxBufferedOutput);
  out->close();
  // When reading failed, for instance at the size limit, git may still be running with its other
  // pipes open. Killing it lets the feeding and draining tasks finish; otherwise the two receives
  // below could wait indefinitely.
  if (!output) (void)co_await child->kill();
  auto fed = co_await fed_rx.recv();
  auto stderr_bytes = co_await err_rx.recv();
  if (!output) co_return std::unexpected(GitError::io(output.error().display()));
  // Reached only after standard output ended and both tasks reported, so git cannot be blocked on
  // a full pipe while its exit is awaited.
  auto status = co_await child->wait();
  if (!status) co_return std::unexpected(GitError::io(status.error().display()));
  // git closing its input early (EPIPE) is its own decision; its exit
  // status and message say why.
  if (fed && !*fed && fed->error().kind() != platform::ErrorKind::Closed)
    co_return std::unexpected(GitError::io(fed->error().display()));

  BufferedUploadPack answer;
  if (status->success()) {
    answer.git_succeeded = true;
    answer.response.status = bhttp::status::ok;
    answer.response.headers.set(bhttp::field::content_type, "application/x-git-upload-pack-result");
    answer.response.headers.set(bhttp::field::cache_control, "no-cache");
    answer.response.body = std::move(*output);
    co_return answer;
  }
  const std::string text = gh::lossy_utf8(stderr_bytes ? *stderr_bytes : std::string());
  // Exit code 128 is how git reports a fatal error. With a message on standard error the client
  // gets that text and git_succeeded stays false; 128 with no text, or another code such as 1,
  // becomes process_failed below.
  if (status->code == 128 && !text.empty()) {
    answer.response = gh::build_git_protocol_error_response(GitService::UploadPack, text, *request);
    co_return answer;
  }
  co_return std::unexpected(GitError::process_failed(status->code));
}

}  // namespace vesk::quorl06::fetch
