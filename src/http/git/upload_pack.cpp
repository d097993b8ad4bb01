/*
 * Answers ref advertisements and fetch requests by running git as a child process. An
 * advertisement is gathered whole before it is answered; a pack is streamed, with one task feeding
 * the request to git, one draining its standard error and one pumping its output into the response
 * channel. A watch races the reading of git's output and ends it when git stays silent too long
 * or, for a stream, when the client has gone. The stream task then reaps git, whose exit status
 * and standard error decide the metric, the log level and whether a refusal can still be sent.
 */
#include "src/http/git/upload_pack.hpp"

#include <fcntl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <chrono>

#include "platform/async/oneshot.hpp"
#include "platform/async/runtime.hpp"
#include <boost/asio/redirect_error.hpp>

#include "platform/base/log.hpp"
#include "src/git/subprocess/git_subprocess.hpp"
#include "src/http/git/git_messages.hpp"
#include "src/http/git/streaming.hpp"
#include "src/http/time_limits.hpp"

namespace vesk::git::handlers {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace pa = platform::async;
namespace pp = platform::process;
using platform::log::field;
using protocol::GitService;
using subprocess::GitSubprocess;

namespace {

constexpr const char* kTarget = "vesk_quorl::git";
constexpr std::size_t kChunk = 8192;
constexpr std::size_t kPumpRead = 64 * 1024;
constexpr int kPipeCapacity = 1024 * 1024;

// Runs in its own task so that git's standard error never fills up while
// the caller waits on standard output.
asio::awaitable<void> drain_stderr(pp::Pipe pipe, pa::OneshotSender<std::string> tx) {
  auto bytes = co_await read_stderr_to_end(std::move(pipe));
  (void)tx.send(std::move(bytes));
}

// Owns the pipe and the request for as long as the write takes, because handle_upload_pack does
// not wait for it. A failed write is only logged: what the client is told comes from git's output
// and exit status.
asio::awaitable<void> feed_stdin(pp::Pipe pipe, std::string body) {
  auto r = co_await pp::write_all_and_close(pipe, body);
  if (!r) VESK_LOG_ERROR(kTarget, "Failed to write to git upload-pack stdin: " + r.error().display());
}

// How the pumping ended, not whether git succeeded: Eof says only that the output was read to its
// end, and the exit status is looked at afterwards.
struct UploadStreamOutcome {
  enum class Kind { Eof, ClientDisconnected, ReadError, GitSilent };
  Kind kind = Kind::Eof;
  // Set once a frame with bytes is about to be sent, even if that send then fails. An error packet
  // may follow only while this is false.
  bool sent_stdout = false;

  std::string debug() const {
    switch (kind) {
      case Kind::Eof: return std::string("Eof { sent_stdout: ") + (sent_stdout ? "true" : "false") + " }";
      case Kind::ClientDisconnected: return "ClientDisconnected";
      case Kind::ReadError: return "ReadError";
      case Kind::GitSilent: return "GitSilent";
    }
    return "Eof";
  }
};

// Since when the pump has waited for git's next output; none while it
// hands output on (to a client that may be slow).
struct OutputWait {
  // Written by the reading coroutine and read by the watch without a lock, so both have to run on
  // one strand.
  std::optional<std::chrono::steady_clock::time_point> since;
};

// Reads, filters and forwards until the output ends, a read fails or the receiver is gone. Each
// round needs a new buffer because the last one was moved into the channel. A slow client holds
// this loop in the send once eight frames wait, about 512 KiB at 64 KiB each; git then blocks on
// its full pipe, and memory does not grow with the pack.
asio::awaitable<UploadStreamOutcome> pump_stdout_to_channel(pp::Pipe& out, const FrameSender& tx, OutputWait& wait) {
  UploadStreamOutcome outcome;
  GitMessageFilter messages;
  while (true) {
    // A pipe holds 64 KiB; reading it whole keeps the reads, frames and
    // HTTP chunks few for a large pack.
    std::string buf(kPumpRead, '\0');
    boost::system::error_code ec;
    // Restarted at each read, so the bound applies to one gap in the output and not to the whole
    // transfer: under a bound of 60 s, an hour of output passes as long as no single wait reaches
    // 60 s.
    wait.since = std::chrono::steady_clock::now();
    std::size_t n = co_await out.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    wait.since.reset();
    if (n > 0) {
      buf.resize(n);
      buf = messages.feed(std::move(buf));
    } else {
      buf.clear();
    }
    // A message cut between two reads waits for its end; at the end of the
    // output whatever is held goes as it is.
    if (ec == asio::error::eof) buf += messages.finish();
    // The filter may keep back all that was just read; then no empty frame goes out and
    // sent_stdout stays as it was.
    if (!buf.empty()) {
      outcome.sent_stdout = true;
      // A send fails only when the receiver is gone, hence the outcome.
      if (!co_await send_body_bytes(tx, std::move(buf))) {
        outcome.kind = UploadStreamOutcome::Kind::ClientDisconnected;
        co_return outcome;
      }
    }
    if (ec == asio::error::eof) {
      outcome.kind = UploadStreamOutcome::Kind::Eof;
      co_return outcome;
    }
    // Bytes that were read before the failure have gone out already. The error frame breaks the
    // response, so a pack cut short is not taken for a whole one.
    if (ec) {
      (void)co_await tx.send(BodyFrame(platform::fail("Failed to read git upload-pack output: " + ec.message(),
                                                      platform::ErrorKind::Io)));
      outcome.kind = UploadStreamOutcome::Kind::ReadError;
      co_return outcome;
    }
  }
}

// Ends the read of git's output beside it when the client of its answer
// has gone (`tx`: seen at once, not at git's next output), or when git has
// kept it waiting for output longer than the bound. Looked at every 50 ms.
asio::awaitable<UploadStreamOutcome::Kind> watch_output(const FrameSender* tx, const OutputWait& wait) {
  constexpr std::chrono::milliseconds kWatch{50};
  const auto idle = http::time_limits::git_output_idle();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // While git answers in time and the client stays, this loop has no end of its own: it is
  // cancelled when the read beside it finishes, and the cancelled timer wait throws out of it.
  for (;;) {
    // Looked at first, so a departed client wins over a silent git when both hold. `tx` is null
    // for an advertisement, which has no response channel to watch.
    if (tx && tx->is_closed()) co_return UploadStreamOutcome::Kind::ClientDisconnected;
    if (wait.since && std::chrono::steady_clock::now() - *wait.since >= idle)
      co_return UploadStreamOutcome::Kind::GitSilent;
    timer.expires_after(kWatch);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The advertisement, read whole within the bound between two of git's
// bytes (the connection's strand runs the read and its watch).
asio::awaitable<platform::Result<std::string>> read_stdout_to_end(pp::Pipe& pipe) {
  using namespace asio::experimental::awaitable_operators;
  OutputWait wait;
  // Takes references as parameters and captures nothing, because a coroutine lambda's captures
  // live in the closure and not in the coroutine's frame.
  auto read = [](pp::Pipe& pipe, OutputWait& wait) -> asio::awaitable<platform::Result<std::string>> {
    std::string out;
    std::array<char, kChunk> buf;
    while (true) {
      boost::system::error_code ec;
      wait.since = std::chrono::steady_clock::now();
      std::size_t n = co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      out.append(buf.data(), n);
      if (ec == asio::error::eof) co_return out;
      if (ec) co_return platform::fail(ec.message(), platform::ErrorKind::Io);
    }
  };
  // The operator cancels the loser and returns after both sides have ended, so neither still uses
  // `wait` or the pipe afterwards. Index 0 is the read's own result, which may itself be an error;
  // index 1 can only be silence here, since no channel was given.
  auto raced = co_await (read(pipe, wait) || watch_output(nullptr, wait));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(http::time_limits::git_output_idle());
  co_return platform::fail("git sent nothing for " + std::to_string(idle.count()) + " ms", platform::ErrorKind::Io);
}

// The pump and its watch, on the task's strand.
asio::awaitable<UploadStreamOutcome> pump_watched(pp::Pipe& out, const FrameSender& tx) {
  using namespace asio::experimental::awaitable_operators;
  OutputWait wait;
  auto raced = co_await (pump_stdout_to_channel(out, tx, wait) || watch_output(&tx, wait));
  // When the watch wins, the pump's outcome is lost with it, and only the kind the watch returned
  // is known.
  if (raced.index() == 0) co_return std::get<0>(raced);
  UploadStreamOutcome outcome;
  outcome.kind = std::get<1>(raced);
  outcome.sent_stdout = true;  // not known: taken as sent, so no refusal follows
  co_return outcome;
}

// git's exit as the logs write it.
std::string describe_exit(const platform::Result<pp::ExitStatus>& st) {
  return st ? st->describe() : "wait failed: " + st.error().display();
}

// Sees one fetch through after its response has been handed over. It pumps the output, ends git,
// collects its standard error, records the metric and, where the client can still use it, sends
// one last frame. The sender is kept until the task ends, so the body cannot end normally before
// that last frame. The read guard is unused in the code but held in this frame for the whole
// transfer.
asio::awaitable<void> stream_upload_pack_output(GitSubprocess child, pp::Pipe out, pp::Pipe err, FrameSender tx,
                                                [[maybe_unused]] std::optional<nostr::lifecycle::LifecycleReadGuard> guard,
                                                std::optional<metrics::Metrics> metrics, std::string repo) {
  auto ex = co_await asio::this_coro::executor;
  auto [etx, erx] = pa::oneshot<std::string>();
  asio::co_spawn(ex, drain_stderr(std::move(err), std::move(etx)), asio::detached);

  UploadStreamOutcome outcome = co_await pump_watched(out, tx);
  // With the reading end closed, a git that is still writing gets a broken pipe instead of
  // blocking on a pipe nobody empties.
  out.close();

  platform::Result<pp::ExitStatus> status = platform::fail("git was not waited for");
  // After Eof git has closed its output and is left to exit by itself, which keeps its real
  // status. In the other cases it may be running or stuck, so it is killed instead of waited for.
  if (outcome.kind == UploadStreamOutcome::Kind::Eof) {
    status = co_await child.wait();
  } else {
    status = co_await child.kill();
  }
  // Standard error ends only when its last writer has closed it, so it is collected once git is
  // gone. If the drain task delivered nothing, the text is empty.
  auto stderr_bytes = co_await erx.recv();
  std::string err_text = stderr_bytes ? std::move(*stderr_bytes) : std::string();
  const metrics::Metrics* m = metrics ? &*metrics : nullptr;
  // Stays empty when the wait itself failed; such a run is neither a success nor an exit with 128
  // in the tests below.
  std::optional<int> code = status ? status->code : std::nullopt;
  bool success = status && status->success();

  // This ending and the silent one are settled before the exit status is judged: git was killed in
  // both, so its status says nothing about the request. The metric counts an error, yet a client
  // that left is logged at debug level only.
  if (outcome.kind == UploadStreamOutcome::Kind::ClientDisconnected) {
    record_git_operation(m, "clone", "error");
    VESK_LOG_DEBUG(kTarget, "Git upload-pack cancelled after client disconnected",
                   field("exit_status", describe_exit(status)), field("repository", repo));
    co_return;
  }
  if (outcome.kind == UploadStreamOutcome::Kind::GitSilent) {
    record_git_operation(m, "clone", "error");
    const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(http::time_limits::git_output_idle());
    VESK_LOG_WARN(kTarget, "Git upload-pack sent nothing within its bound; stopped", field("idle_ms", idle.count()),
                  field("exit_status", describe_exit(status)), field("repository", repo));
    // The answer breaks off: the client must not take what came for a
    // whole pack.
    (void)co_await tx.send(BodyFrame(platform::fail("git upload-pack sent nothing for " +
                                                        std::to_string(idle.count()) + " ms",
                                                    platform::ErrorKind::Io)));
    co_return;
  }
  if (success) {
    // Exit status 0 is not enough. After a failed read, git may turn out to have exited well
    // already while the client got a broken answer, so the output must also have been read to its
    // end.
    if (outcome.kind == UploadStreamOutcome::Kind::Eof) {
      record_git_operation(m, "clone", "success");
      VESK_LOG_DEBUG(kTarget, "Git upload-pack stream completed successfully", field("repository", repo));
    } else {
      record_git_operation(m, "clone", "error");
      VESK_LOG_ERROR(kTarget, "Git upload-pack failed after streaming stdout", field("exit_status", describe_exit(status)),
                     field("stream_outcome", outcome.debug()), field("stderr", lossy_utf8(err_text)),
                     field("repository", repo));
    }
    co_return;
  }

  record_git_operation(m, "clone", "error");
  // True only when git ended its output without a byte. A git that fails with 128 before any
  // output gives Eof and sent_stdout false, so its message can go to the client; after a first
  // frame of pack data the same failure is only logged. A read error is excluded because its error
  // frame has already broken the response.
  const bool before_output = outcome.kind == UploadStreamOutcome::Kind::Eof && !outcome.sent_stdout;
  const std::string text = lossy_utf8(err_text);
  const std::string trimmed(trim_whitespace(text));
  // The log level follows the cause: a request for an object that is not here is routine (debug),
  // exit code 128 with a message is git's own fatal error (warning), and anything else, such as a
  // failed wait or a 128 without text, is an error. The order matters, since a missing object can
  // also end in 128.
  if (is_routine_missing_object_error(err_text)) {
    VESK_LOG_DEBUG(kTarget,
                   before_output ? "Git upload-pack request referenced an unavailable object"
                                 : "Git upload-pack stream referenced an unavailable object",
                   field("exit_code", debug_exit_code(code)), field("stderr", text), field("repository", repo));
  } else if (code == 128 && !trimmed.empty()) {
    VESK_LOG_WARN(kTarget, before_output ? "Git upload-pack protocol error (returning ERR pkt-line): " + trimmed
                                         : "Git upload-pack protocol error after streaming stdout: " + trimmed,
                  field("repository", repo));
  } else {
    VESK_LOG_ERROR(kTarget, before_output ? "Git upload-pack failed" : "Git upload-pack failed after streaming stdout",
                   field("exit_status", describe_exit(status)), field("stream_outcome", outcome.debug()),
                   field("stderr", text), field("repository", repo));
  }
  // The response already carries status 200, so the refusal has to travel inside git's protocol as
  // an ERR packet. Its text is git's trimmed standard error, or the exit code when that is blank.
  if (before_output) {
    // Nothing of a pack went out yet, so the client can still read a refusal.
    std::string message = trimmed.empty() ? "git upload-pack failed with code " + debug_exit_code(code) : trimmed;
    (void)co_await send_body_bytes(tx, err_pktline_frame(GitService::UploadPack, message));
  }
}

}  // namespace

// The path itself is looked at without following a link, so a link whose target is missing counts
// as existing. A failed lookup, such as a refused permission, reads as absent. The call may wait
// on the disk, so it runs on the blocking pool.
asio::awaitable<bool> repository_exists(std::filesystem::path repo) {
  auto job = [p = std::move(repo)] {
    std::error_code ec;
    auto st = std::filesystem::symlink_status(p, ec);
    return !ec && std::filesystem::exists(st);
  };
  co_return co_await pa::run_blocking(std::move(job));
}

// Nothing is sent until git has exited with success, so a failure at any step can still be
// returned as a GitError instead of breaking a body halfway. The price is that the whole
// advertisement is held in memory.
asio::awaitable<HandlerResult> handle_info_refs(std::filesystem::path repo, GitService service,
                                                std::optional<std::string> git_protocol) {
  VESK_LOG_DEBUG(kTarget, "Handling info/refs for " + repo.string() + " with service " +
                              std::string(protocol::debug_name(service)));
  if (!co_await repository_exists(repo)) {
    VESK_LOG_DEBUG(kTarget, "Repository not found: " + repo.string());
    co_return std::unexpected(GitError::repository_not_found());
  }
  auto ex = co_await asio::this_coro::executor;
  auto child = GitSubprocess::spawn_with_object_directory(ex, service, repo, true, std::move(git_protocol), std::nullopt);
  if (!child) {
    VESK_LOG_ERROR(kTarget, "Failed to spawn git process: " + child.error().display());
    co_return std::unexpected(GitError::spawn(child.error().display()));
  }
  // An advertisement needs no input.
  if (auto in = child->take_stdin()) in->close();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  if (!out || !err) co_return std::unexpected(GitError::io("git pipes unavailable"));

  auto [etx, erx] = pa::oneshot<std::string>();
  asio::co_spawn(ex, drain_stderr(std::move(*err), std::move(etx)), asio::detached);
  auto stdout_bytes = co_await read_stdout_to_end(*out);
  if (!stdout_bytes) {
    // The read failed or git stayed silent, so git may still be running: it is killed, since a
    // plain wait might not end. Its standard error is not collected on this path.
    auto ended = co_await child->kill();
    VESK_LOG_ERROR(kTarget, "Failed to read git output: " + stdout_bytes.error().display(),
                   field("exit_status", describe_exit(ended)));
    co_return std::unexpected(GitError::io(stdout_bytes.error().display()));
  }
  // Both outputs are read to their end before the wait, so git cannot be blocked on a full pipe
  // while it is waited for.
  auto stderr_bytes = co_await erx.recv();
  auto status = co_await child->wait();
  if (!status) {
    VESK_LOG_ERROR(kTarget, "Failed to wait for git process: " + status.error().display());
    co_return std::unexpected(GitError::io(status.error().display()));
  }
  if (!status->success()) {
    VESK_LOG_ERROR(kTarget, "Git process failed with status: " + status->describe() +
                                ", stderr: " + lossy_utf8(stderr_bytes ? *stderr_bytes : std::string()));
    co_return std::unexpected(GitError::process_failed(status->code));
  }

  // Smart HTTP puts a service packet and a flush before git's own output. A packet's length counts
  // its four hex digits: "# service=git-upload-pack" with its newline is 26 bytes, so the packet
  // starts with 001e (30), and the flush is 0000.
  std::string body = protocol::PktLine::data("# service=" + std::string(protocol::service_name(service)) + "\n").encode();
  body += protocol::PktLine::flush().encode();
  body += *stdout_bytes;
  http::Response r;
  r.status = bhttp::status::ok;
  r.headers.set(bhttp::field::content_type, protocol::advertisement_content_type(service));
  r.headers.set(bhttp::field::cache_control, "no-cache");
  r.body = std::move(body);
  co_return r;
}

// Returns once git runs and its tasks are started, before any output is seen. Errors are therefore
// returned only for a missing repository, a failed spawn or missing pipes; later ones are reported
// through the stream or the log.
asio::awaitable<HandlerResult> handle_upload_pack(std::filesystem::path repo, std::string body,
                                                  std::optional<std::string> git_protocol,
                                                  std::optional<metrics::Metrics> metrics,
                                                  std::optional<nostr::lifecycle::LifecycleReadGuard> read_guard) {
  VESK_LOG_DEBUG(kTarget, "Handling upload-pack for \"" + repo.string() + "\"");
  if (!co_await repository_exists(repo)) co_return std::unexpected(GitError::repository_not_found());
  auto ex = co_await asio::this_coro::executor;
  auto child = GitSubprocess::spawn_with_object_directory(ex, GitService::UploadPack, repo, false,
                                                          std::move(git_protocol), std::nullopt);
  if (!child) {
    VESK_LOG_ERROR(kTarget, "Failed to spawn git process: " + child.error().display());
    co_return std::unexpected(GitError::spawn(child.error().display()));
  }
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  if (!out) co_return std::unexpected(GitError::io("git upload-pack stdout unavailable"));
  // A deeper pipe lets git run ahead of the network instead of stopping at
  // every 64 KiB; best effort, the default size still works.
  (void)::fcntl(out->native_handle(), F_SETPIPE_SZ, kPipeCapacity);
  auto err = child->take_stderr();
  if (!in || !err) co_return std::unexpected(GitError::io("git upload-pack pipes unavailable"));

  // The request is fed from its own task while the output streams: git may
  // answer (ACK lines) before it has read a long list of haves, and a
  // writer that waited for the whole request to be taken could then stall
  // against a full output pipe.
  asio::co_spawn(ex, feed_stdin(std::move(*in), std::move(body)), asio::detached);

  auto [tx, rx] = pa::bounded_channel<BodyFrame>(kResponseChannelFrames);
  // The task outlives this frame, so all it needs is moved or copied in, the child and the read
  // guard included. It takes the only sender as well: when the task ends, the response body ends.
  asio::co_spawn(ex,
                 stream_upload_pack_output(std::move(*child), std::move(*out), std::move(*err), std::move(tx),
                                           std::move(read_guard), std::move(metrics), repo.string()),
                 asio::detached);
  co_return streaming_response(GitService::UploadPack, std::move(rx));
}

}  // namespace vesk::git::handlers
