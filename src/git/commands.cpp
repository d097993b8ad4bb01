#include "src/git/commands.hpp"

#include <fmt/format.h>

#include <system_error>

#include "platform/base/log.hpp"
#include "platform/process/run.hpp"
#include "src/git/history.hpp"
#include "src/git/git_command.hpp"
#include "src/git/ids.hpp"
#include "src/git/staging/maintenance_request.hpp"

namespace vesk::git {

namespace fs = std::filesystem;
namespace pp = platform::process;

namespace {

constexpr const char* kTarget = "vesk_quorl::git";

struct GitOutcome {
  std::optional<std::string> start_error;  // git could not be started at all
  bool success = false;
  std::string out;
  std::string err;
};

GitOutcome run_in(const fs::path& repo, std::vector<std::string> args) {
  pp::Command cmd = git_command(std::move(args));
  cmd.cwd = repo;
  GitOutcome o;
  auto r = pp::run_capture(cmd);
  if (!r) {
    o.start_error = r.error().display();
    return o;
  }
  o.success = r->status.success();
  o.out = pp::lossy_utf8(r->stdout_data);
  o.err = pp::lossy_utf8(r->stderr_data);
  return o;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

std::string display(const fs::path& p) { return p.string(); }

}  // namespace

bool oid_exists(const fs::path& repo, std::string_view oid) {
  if (!is_object_id(oid)) return false;
  auto o = run_in(repo, {"cat-file", "-e", "--end-of-options", std::string(oid)});
  return !o.start_error && o.success;
}

bool commit_exists(const fs::path& repo, std::string_view oid) {
  if (!is_object_id(oid)) return false;
  auto o = run_in(repo, {"cat-file", "-t", "--end-of-options", std::string(oid)});
  return !o.start_error && o.success && trim(o.out) == "commit";
}

std::optional<std::string> get_ref_commit(const fs::path& repo, std::string_view ref) {
  // rev-parse of git 2.39 has no --end-of-options; the name check keeps
  // options and revision expressions out instead.
  if (!is_full_ref_name(ref)) return std::nullopt;
  auto o = run_in(repo, {"rev-parse", std::string(ref)});
  if (o.start_error || !o.success) return std::nullopt;
  return std::string(trim(o.out));
}

TextResult<void> update_ref(const fs::path& repo, std::string_view ref, std::string_view oid) {
  if (!is_full_ref_name(ref)) return std::unexpected(fmt::format("Invalid ref name: {}", ref));
  if (!is_object_id(oid)) return std::unexpected(fmt::format("Invalid object id: {}", oid));
  VESK_LOG_DEBUG(kTarget, fmt::format("Updating ref {} to {} in {}", ref, oid, display(repo)));
  auto o = run_in(repo, {"update-ref", "--end-of-options", std::string(ref), std::string(oid)});
  if (o.start_error) return std::unexpected("Failed to execute git update-ref: " + *o.start_error);
  if (!o.success) return std::unexpected("git update-ref failed: " + o.err);
  VESK_LOG_DEBUG(kTarget, fmt::format("Updated ref {} to {} in {}", ref, oid, display(repo)));
  return {};
}

TextResult<void> delete_ref(const fs::path& repo, std::string_view ref) {
  if (!is_full_ref_name(ref)) return std::unexpected(fmt::format("Invalid ref name: {}", ref));
  VESK_LOG_DEBUG(kTarget, fmt::format("Deleting ref {} from {}", ref, display(repo)));
  auto o = run_in(repo, {"update-ref", "-d", "--end-of-options", std::string(ref)});
  if (o.start_error) return std::unexpected("Failed to execute git update-ref: " + *o.start_error);
  if (!o.success) return std::unexpected("git update-ref -d failed: " + o.err);
  VESK_LOG_INFO(kTarget, fmt::format("Deleted ref {} from {}", ref, display(repo)));
  staging::worker::request_maintenance(repo);
  return {};
}

TextResult<void> set_repository_head(const fs::path& repo, std::string_view ref) {
  if (!ref.starts_with("refs/heads/"))
    return std::unexpected(fmt::format("Invalid HEAD ref: {} (must start with refs/heads/)", ref));
  VESK_LOG_DEBUG(kTarget, fmt::format("Setting HEAD to {} in {}", ref, display(repo)));
  auto o = run_in(repo, {"symbolic-ref", "--end-of-options", "HEAD", std::string(ref)});
  if (o.start_error) return std::unexpected("Failed to execute git symbolic-ref: " + *o.start_error);
  if (!o.success) return std::unexpected("git symbolic-ref failed: " + o.err);
  VESK_LOG_INFO(kTarget, fmt::format("Updated HEAD to {} in {}", ref, display(repo)));
  return {};
}

TextResult<bool> try_set_head_if_available(const fs::path& repo, std::string_view head_ref,
                                           std::string_view commit) {
  if (!path_exists(repo)) {
    VESK_LOG_DEBUG(kTarget, fmt::format("Repository not found at {}, cannot set HEAD", display(repo)));
    return false;
  }
  if (!commit_history_complete(repo, commit)) {
    VESK_LOG_DEBUG(kTarget, fmt::format("Commit {} not found with its whole history in {}, HEAD not set yet", commit,
                                        display(repo)));
    return false;
  }
  auto r = set_repository_head(repo, head_ref);
  if (!r) return std::unexpected(std::move(r).error());
  return true;
}

TextResult<RefList> list_refs(const fs::path& repo) {
  if (!path_exists(repo)) return RefList{};
  auto o = run_in(repo, {"for-each-ref", "--format=%(refname) %(objectname)"});
  if (o.start_error) return std::unexpected("Failed to execute git for-each-ref: " + *o.start_error);
  if (!o.success) return std::unexpected("git for-each-ref failed: " + o.err);
  RefList refs;
  std::string_view rest = o.out;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    refs.emplace_back(std::string(line.substr(0, sp)), std::string(line.substr(sp + 1)));
  }
  return refs;
}

TextResult<bool> validate_nostr_ref(const fs::path& repo, std::string_view event_id,
                                    std::string_view expected_commit) {
  std::string ref = "refs/nostr/" + std::string(event_id);
  if (!path_exists(repo)) {
    VESK_LOG_DEBUG(kTarget, fmt::format("Repository not found at {}, skipping ref validation", display(repo)));
    return false;
  }
  auto found = get_ref_commit(repo, ref);
  if (!found) {
    VESK_LOG_DEBUG(kTarget, fmt::format("Ref {} does not exist in {}", ref, display(repo)));
    return false;
  }
  if (*found == expected_commit) {
    VESK_LOG_DEBUG(kTarget, fmt::format("Ref {} points to correct commit {} in {}", ref, expected_commit,
                                        display(repo)));
    return false;
  }
  VESK_LOG_INFO(kTarget, fmt::format("Deleting mismatched ref {} in {}: expected {}, found {}", ref,
                                     display(repo), expected_commit, *found));
  auto d = delete_ref(repo, ref);
  if (!d) return std::unexpected(std::move(d).error());
  return true;
}

}  // namespace vesk::git
