#pragma once
// How long this server waits on a client that sends nothing, or on a git
// that takes or gives nothing, in one place (beside body_limits.hpp, which
// bounds how much it takes). Past one of these the connection is closed.
// Only waits are bounded: a long git response or a WebSocket session runs
// as long as it needs while bytes keep coming.
#include <chrono>

namespace vesk::http::time_limits {

// From a connection's start, or from the first byte of a later request on a
// kept-alive connection, to the end of the request's header. A client that
// never finishes its header, however slowly it drips, holds a descriptor no
// longer than this; it gets no answer.
inline constexpr std::chrono::seconds kRequestHeader{30};

// How long a kept-alive connection waits for the first byte of its next
// request; it is then closed without an answer.
inline constexpr std::chrono::seconds kKeepAliveIdle{60};

// The longest a request body may go without delivering a byte; the request
// then ends with an error and the connection closes, so a push stops its git
// and releases its locks. git sends a push's body while its pack is being
// written, so a real client never pauses this long, and a slow but steady
// upload (a byte every few seconds) is never cut.
inline constexpr std::chrono::seconds kBodyIdle{60};
// The same bound holds for git's side of a push: a git that takes no byte
// of the body for this long (stuck, or stopped) ends the push as a silent
// body does.

// The longest a clone's or fetch's answer may wait for git's next byte
// while its client waits: git sends progress or a keepalive every few
// seconds while it works (upload-pack's keepalive is 5 s), so a git silent
// this long is stuck; it is stopped (with what it started), its locks are
// released, and the answer ends unfinished. A slow client is not bounded by
// it: only waits for git count. A reverse proxy in front waits as long by
// default.
inline constexpr std::chrono::seconds kGitOutputIdle{60};

// The bounds in force: the constants above, which the end-to-end tests
// shorten through test_seams::duration ("http_request_header",
// "http_keep_alive_idle", "http_body_idle", "http_git_output_idle").
std::chrono::milliseconds request_header();
std::chrono::milliseconds keep_alive_idle();
std::chrono::milliseconds body_idle();
std::chrono::milliseconds git_output_idle();

}  // namespace vesk::http::time_limits
