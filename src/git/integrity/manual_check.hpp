#pragma once
// `integrity-check`: queues a check request for the running server as one
// JSON file under .quorl/integrity-requests, which the integrity worker
// picks up, runs and deletes.
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "src/cli/arg_spec.hpp"

namespace vesk::git::integrity {

struct IntegrityCheckArgs {
  std::string identifier;
  bool repair = false;
  std::string git_data_path;

  static std::vector<cli::ArgSpec> arg_specs();
  static IntegrityCheckArgs from_values(const cli::Values& values);
};

struct IntegrityRequest {
  std::uint64_t version = 1;
  std::string identifier;
  bool repair = false;
  friend bool operator==(const IntegrityRequest&, const IntegrityRequest&) = default;
};

std::filesystem::path integrity_requests_dir(const std::filesystem::path& git_root);
// sha256(identifier NUL "true"|"false") in lower-case hex, plus ".json": the
// same request queued twice rewrites one file.
std::string request_file_name(const IntegrityRequest& request);
// Two-space JSON with version, identifier and repair; no trailing newline.
std::string request_json(const IntegrityRequest& request);

// Writes one request file and returns its absolute path.
platform::Result<std::string> enqueue_manual_check(const IntegrityCheckArgs& args);

struct QueuedRequest {
  std::filesystem::path path;
  IntegrityRequest request;
  std::string content_digest;  // sha256 of the file's bytes, hex
};
// The pending requests sorted by path. One unreadable or invalid file fails
// the whole load.
platform::Result<std::vector<QueuedRequest>> load_requests(const std::filesystem::path& git_root);

// Deletes a consumed request file; false (and a warning) when it could not.
bool remove_consumed_request(const std::filesystem::path& path);

// Requests that ran but whose files could not be deleted, so that they do
// not run again on every tick. A file whose content changes is a new
// request. Owned by the worker task alone.
class ConsumedRequests {
 public:
  bool contains(const QueuedRequest& r) const { return seen_.contains({r.path, r.content_digest}); }
  // Returns false when it was already recorded.
  bool record(const QueuedRequest& r) { return seen_.insert({r.path, r.content_digest}).second; }
  // Forgets files that are gone or changed.
  void retain_only(const std::vector<QueuedRequest>& present);
  // Drops the requests already consumed.
  std::vector<QueuedRequest> pending(std::vector<QueuedRequest> loaded);

 private:
  std::set<std::pair<std::filesystem::path, std::string>> seen_;
};

}  // namespace vesk::git::integrity
