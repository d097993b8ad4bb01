/*
 * Passes integrity-check requests from the command line to the server through files in one
 * directory. enqueue_manual_check validates the arguments and writes a file; load_requests reads
 * the directory back, validates again and adds a digest of the bytes. A consumed file goes through
 * remove_consumed_request, and one that could not be deleted is recognised on later loads by
 * ConsumedRequests. The directory, the JSON keys and the version must stay the same on the writing
 * and reading sides.
 */
#include "src/git/integrity/manual_check.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "platform/base/encoding.hpp"
#include "platform/base/json.hpp"
#include "platform/base/log.hpp"
#include "src/cli/values.hpp"
#include "src/git/data_directory_lock.hpp"
#include "src/git/data_pair.hpp"
#include "src/git/integrity/family_inspection.hpp"
#include "src/git/storage/family_key.hpp"
#include "src/util/atomic_file.hpp"
#include "src/util/repository_identifier.hpp"

namespace vesk::git::integrity {

namespace fs = std::filesystem;
namespace lg = platform::log;
using platform::Result;

// The first string of each entry is the key from_values looks the value up by, so the two change
// together.
std::vector<cli::ArgSpec> IntegrityCheckArgs::arg_specs() {
  using cli::ArgForm;
  using cli::ValueType;
  return {
      {"identifier", "--identifier", "", "IDENTIFIER", ArgForm::RequiredValue, ValueType::Text, std::nullopt,
       "Repository identifier (`d` tag value). All object formats and views for this identifier are checked "
       "together",
       {}, {}, true},
      {"repair", "--repair", "", "", ArgForm::Switch, ValueType::Bool, "false",
       "Apply safe storage and ref repairs. Without this flag the request only reports differences from "
       "structural and authoritative event state",
       {}, {}},
      {"git_data_path", "--git-data-path", "VESK_GIT_DATA_PATH", "GIT_DATA_PATH", ArgForm::Value, ValueType::Text,
       "./data/git", "Git data path containing the `.quorl` family storage directory", {}, {}},
  };
}

IntegrityCheckArgs IntegrityCheckArgs::from_values(const cli::Values& values) {
  return IntegrityCheckArgs{cli::text_value(values, "identifier"), cli::switch_value(values, "repair"),
                            cli::text_value(values, "git_data_path")};
}

fs::path integrity_requests_dir(const fs::path& git_root) { return git_root / ".quorl" / "integrity-requests"; }

// The flag is hashed with the identifier, so a check-only and a repair request for one identifier
// sit in two files and neither overwrites the other. Hashing also keeps the name at 69 characters
// (64 hex digits plus ".json") whatever the identifier holds.
std::string request_file_name(const IntegrityRequest& request) {
  std::string material = request.identifier;
  material.push_back('\0');
  material += request.repair ? "true" : "false";
  return platform::hex_encode(platform::sha256(material)) + ".json";
}

std::string request_json(const IntegrityRequest& request) {
  boost::json::object o;
  o["version"] = request.version;
  o["identifier"] = request.identifier;
  o["repair"] = request.repair;
  return platform::json::pretty(o);
}

Result<std::string> enqueue_manual_check(const IntegrityCheckArgs& args) {
  if (!validate_repository_identifier(args.identifier))
    return platform::fail("invalid repository identifier " + storage::debug_quoted(args.identifier),
                          platform::ErrorKind::InvalidInput);
  // A request queued anywhere else is never picked up: no server reads it.
  VESK_TRY_VOID(check_data_layout(std::nullopt, args.git_data_path));
  VESK_TRY_VOID(require_server_git_data(args.git_data_path));
  fs::path root(args.git_data_path);
  // The path is joined but not normalised: "./data/git" started from /srv becomes /srv/./data/git.
  if (root.is_relative()) {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    root = (ec ? fs::path(".") : cwd) / root;
  }
  const auto dir = integrity_requests_dir(root);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return platform::fail(platform::Error(ec.message()).context("create integrity request directory " + dir.string()));
  const IntegrityRequest request{1, args.identifier, args.repair};
  const auto path = dir / request_file_name(request);
  // A half-written file would fail the whole of load_requests, so the content must appear under
  // this name in one step.
  if (auto written = atomic_file::write(path, request_json(request)); !written)
    return platform::fail(std::move(written).error().context("write integrity request " + path.string()));
  return path.string();
}

namespace {

Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::fail("read " + path.string() + ": cannot open");
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return platform::fail("read " + path.string() + ": read error");
  return ss.str();
}

// Checks the shape only; load_requests judges whether the version and identifier are acceptable.
Result<IntegrityRequest> parse_request(std::string_view text) {
  VESK_TRY(auto value, platform::json::parse(text));
  if (!value.is_object()) return platform::fail("integrity request is not a JSON object");
  const auto& o = value.as_object();
  IntegrityRequest r;
  VESK_TRY(r.version, platform::json::get_u64(o, "version"));
  VESK_TRY(r.identifier, platform::json::get_string(o, "identifier"));
  VESK_TRY(r.repair, platform::json::get_bool(o, "repair"));
  return r;
}

}  // namespace

Result<std::vector<QueuedRequest>> load_requests(const fs::path& git_root) {
  const auto dir = integrity_requests_dir(git_root);
  std::vector<fs::path> paths;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // No directory means nothing was ever queued, which is an empty result and not an error.
  if (ec == std::errc::no_such_file_or_directory) return std::vector<QueuedRequest>{};
  if (ec) return platform::fail(platform::Error(ec.message()).context("read " + dir.string()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // A separate error code, so that an entry whose type cannot be read is skipped without ending
    // the listing.
    if (!it->is_regular_file(type_ec) || type_ec) continue;
    if (it->path().extension() == ".json") paths.push_back(it->path());
  }
  // A listing that broke off part way is an error; returning the files found so far would pass for
  // the full queue.
  if (ec) return platform::fail(platform::Error(ec.message()).context("read " + dir.string()));
  std::sort(paths.begin(), paths.end());

  std::vector<QueuedRequest> out;
  for (const auto& path : paths) {
    VESK_TRY(auto text, read_file(path));
    auto parsed = parse_request(text);
    if (!parsed) return platform::fail(std::move(parsed).error().context("parse integrity request " + path.string()));
    if (parsed->version != 1 || !validate_repository_identifier(parsed->identifier))
      return platform::fail("invalid integrity request " + path.string(), platform::ErrorKind::InvalidInput);
    // The digest covers the raw bytes, not the parsed fields, so even a change of whitespace makes
    // the file a new request to ConsumedRequests.
    out.push_back({path, std::move(*parsed), platform::hex_encode(platform::sha256(text))});
  }
  return out;
}

bool remove_consumed_request(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  // Removing a file that is already gone sets no error, so it counts as success. After a false
  // return the file is still loaded next time, and only ConsumedRequests::record keeps it from
  // running again.
  if (!ec) return true;
  VESK_LOG_WARN(kLogTarget, "Remove consumed Git integrity request", lg::field("request", path.string()),
                lg::field("error", ec.message()));
  return false;
}

void ConsumedRequests::retain_only(const std::vector<QueuedRequest>& present) {
  std::set<std::pair<fs::path, std::string>> keep;
  // With (a.json, d1) recorded, a load that shows a.json with digest d2 drops the record, and the
  // request counts as new. The set therefore never outgrows the files present.
  for (const auto& r : present)
    if (contains(r)) keep.insert({r.path, r.content_digest});
  seen_ = std::move(keep);
}

std::vector<QueuedRequest> ConsumedRequests::pending(std::vector<QueuedRequest> loaded) {
  // Must come before the erase: afterwards the list would hold no consumed request, retain_only
  // would forget them all, and they would run again on the next load.
  retain_only(loaded);
  std::erase_if(loaded, [&](const QueuedRequest& r) { return contains(r); });
  return loaded;
}

}  // namespace vesk::git::integrity
