#pragma once
// The error of the fetch-side git handlers and the git route, refusals as
// "ERR" pkt-lines, and the git operation counter.
#include <optional>
#include <string>
#include <string_view>

#include "src/git/protocol/pkt_line.hpp"
#include "src/http/body.hpp"

namespace vesk::metrics {
class Metrics;
}

namespace vesk::git::handlers {

struct GitError {
  enum class Kind { RepositoryNotFound, Spawn, Io, ProcessFailed, Storage };
  Kind kind = Kind::RepositoryNotFound;
  std::string detail;             // the OS / I/O / storage message
  std::optional<int> exit_code;   // ProcessFailed: nothing when a signal ended git

  static GitError repository_not_found() { return {Kind::RepositoryNotFound, {}, {}}; }
  static GitError spawn(std::string d) { return {Kind::Spawn, std::move(d), {}}; }
  static GitError io(std::string d) { return {Kind::Io, std::move(d), {}}; }
  static GitError process_failed(std::optional<int> code) { return {Kind::ProcessFailed, {}, code}; }
  static GitError storage(std::string d) { return {Kind::Storage, std::move(d), {}}; }

  // "repository not found", "failed to spawn git process: ...", ...
  std::string display() const;
};

// An optional exit code as "Some(128)" or "None".
std::string debug_exit_code(std::optional<int> code);

// True when the push request body's first packet lists side-band-64k among
// its capabilities.
bool client_negotiated_sideband_64k(std::string_view body);

// One "ERR <message>\n" data packet (no flush). For receive-pack with a body
// that negotiated side-band-64k the payload goes on channel 3. The message is
// trimmed, freed of server paths and cut so that the packet stays within one
// pkt-line.
std::string encode_err_pktline(protocol::GitService service, std::string_view message,
                               std::optional<std::string_view> request_body = std::nullopt);
// The same bytes as one frame of a streamed body.
std::string err_pktline_frame(protocol::GitService service, std::string_view message,
                              std::optional<std::string_view> request_body = std::nullopt);
// A complete refusal: status 200, the result content type, no-cache and the
// "ERR" packet, so that the git client shows the text.
http::Response build_git_protocol_error_response(protocol::GitService service, std::string_view message,
                                                 std::optional<std::string_view> request_body = std::nullopt);

// git's standard error of a fetch that asked for an object we lack or do
// not advertise: routine, logged at debug level.
bool is_routine_missing_object_error(std::string_view stderr_bytes);

// Adds one to vesk_git_operations_total{operation,status} when metrics are on.
void record_git_operation(const metrics::Metrics* metrics, std::string_view operation, std::string_view status);

// Trims Unicode white space at both ends of UTF-8 text.
std::string_view trim_whitespace(std::string_view text);
// UTF-8 with invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace vesk::git::handlers
