#pragma once
// The fetch side of contributor repositories: the ref advertisement and
// git upload-pack. A contributor who has pushed nothing has no repository;
// the fetch then runs against an empty bare repository synthesised for the
// one request in a temporary directory (a thin view of the identifier's
// family when that exists), so that nothing is created under "prs".
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "src/git/storage/family_key.hpp"
#include "src/git/storage/local_git_storage.hpp"
#include "src/http/git/git_error.hpp"
#include "src/http/git/upload_pack.hpp"
#include "src/http/prs/endpoint.hpp"
#include "src/metrics/metrics.hpp"

namespace vesk::quorl06::fetch {

using git::handlers::GitError;
using git::handlers::HandlerResult;

// Answers of a synthesised upload-pack are collected whole; an answer
// larger than this (a client asking for family objects by id) is refused
// rather than held in memory.
inline constexpr std::size_t kMaxBufferedOutput = 32u << 20;

// A temporary directory, removed with everything in it when the value goes.
class TempRepo {
 public:
  explicit TempRepo(std::filesystem::path dir) : dir_(std::move(dir)) {}
  TempRepo(TempRepo&& o) noexcept : dir_(std::exchange(o.dir_, {})) {}
  TempRepo& operator=(TempRepo&& o) noexcept;
  TempRepo(const TempRepo&) = delete;
  TempRepo& operator=(const TempRepo&) = delete;
  ~TempRepo() { remove(); }

  const std::filesystem::path& path() const { return dir_; }
  // Removes the directory now (blocking); later calls do nothing.
  void remove() noexcept;

 private:
  std::filesystem::path dir_;
};

// Blocking. A fresh empty bare repository in a temporary directory, made a
// thin view of `family` when the family exists.
std::expected<TempRepo, GitError> init_empty_bare_repo(const git::storage::LocalGitStorage& storage,
                                                       const git::storage::FamilyKey& family);

// The ref advertisement for `service`; counted as "fetch" (upload-pack) or
// "push" (receive-pack).
boost::asio::awaitable<HandlerResult> handle_prs_info_refs(std::filesystem::path git_root, endpoint::PrsUrl url,
                                                           git::protocol::GitService service,
                                                           std::optional<std::string> git_protocol,
                                                           std::optional<metrics::Metrics> metrics);

// upload-pack: streamed from an existing repository, collected whole from
// a synthesised one.
boost::asio::awaitable<HandlerResult> handle_prs_upload_pack(std::filesystem::path git_root, endpoint::PrsUrl url,
                                                             std::string body, std::optional<std::string> git_protocol,
                                                             std::optional<metrics::Metrics> metrics);

struct BufferedUploadPack {
  http::Response response;
  bool git_succeeded = false;  // false: the response carries git's refusal
};

// Runs upload-pack on `repo`, feeding the request while reading both of
// git's outputs, and answers with everything it printed: 200 with the
// result, git's message as an "ERR" packet for exit code 128, else the
// exit-code error.
boost::asio::awaitable<std::expected<BufferedUploadPack, GitError>> handle_prs_upload_pack_buffered(std::filesystem::path repo, std::string body,
                                                                      std::optional<std::string> git_protocol);

}  // namespace vesk::quorl06::fetch
