/*
 * Runs a child to its end while one poll loop feeds its input and collects its output, and decodes
 * bytes as UTF-8 on request. The loop runs until each pipe is closed, and only then is the child
 * reaped. A guard covers the early error returns in between.
 */
#include "platform/process/run.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process/ending.hpp"
#include "platform/process/spawn.hpp"

namespace platform::process {

namespace {

// Kills and reaps a child whose run was cut short (its group with it), so
// no zombie stays.
struct ReapGuard {
  pid_t pid;
  bool own_group;
  bool armed = true;
  ~ReapGuard() {
    if (!armed) return;
    // Signals come before reap_whole, which blocks until the child has ended.
    if (own_group) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    (void)reap_whole(pid, own_group);
  }
};

}  // namespace

Result<Output> run_capture(const Command& cmd_in, std::optional<std::string_view> input) {
  Command cmd = cmd_in;
  if (input) cmd.stdin_mode = Stdio::Pipe;
  VESK_TRY(auto child, spawn(cmd));
  ReapGuard reap{child.pid, child.own_process_group};

  Output out;
  std::string_view pending = input.value_or(std::string_view{});
  // With nothing to write, closing now gives the child end of file; left open, the pipe would keep
  // the loop below from ending.
  if (child.stdin_fd && pending.empty()) child.stdin_fd.reset();
  // A blocking write larger than the pipe's free space could wait on a child that is itself stuck
  // writing output nobody reads.
  if (child.stdin_fd) ::fcntl(child.stdin_fd.get(), F_SETFL, ::fcntl(child.stdin_fd.get(), F_GETFL) | O_NONBLOCK);

  char buf[65536];
  while (child.stdin_fd || child.stdout_fd || child.stderr_fd) {
    pollfd fds[3];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (child.stdin_fd) { idx_in = n; fds[n++] = {child.stdin_fd.get(), POLLOUT, 0}; }
    if (child.stdout_fd) { idx_out = n; fds[n++] = {child.stdout_fd.get(), POLLIN, 0}; }
    if (child.stderr_fd) { idx_err = n; fds[n++] = {child.stderr_fd.get(), POLLIN, 0}; }
    int rc = ::poll(fds, n, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return fail("poll child pipes: " + system_error_text(errno), ErrorKind::Io);
    }
    // Any event counts, not just POLLOUT: once the reader is gone poll reports POLLERR, and the
    // write then fails and closes the pipe.
    if (idx_in >= 0 && fds[idx_in].revents) {
      ssize_t w = ::write(child.stdin_fd.get(), pending.data(), pending.size());
      if (w > 0) {
        pending.remove_prefix(static_cast<size_t>(w));
        if (pending.empty()) child.stdin_fd.reset();
      } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
        // The child stopped reading (EPIPE); what it printed still counts.
        child.stdin_fd.reset();
      }
    }
    auto drain = [&](int idx, UniqueFd& fd, std::string& sink) -> Result<void> {
      // A hang-up without POLLIN must also lead to a read, since only a read of 0 closes the
      // descriptor and lets the loop finish.
      if (idx < 0 || !fds[idx].revents) return {};
      ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r > 0) sink.append(buf, static_cast<size_t>(r));
      else if (r == 0) fd.reset();
      else if (errno != EINTR && errno != EAGAIN)
        return fail("read child output: " + system_error_text(errno), ErrorKind::Io);
      return {};
    };
    VESK_TRY_VOID(drain(idx_out, child.stdout_fd, out.stdout_data));
    VESK_TRY_VOID(drain(idx_err, child.stderr_fd, out.stderr_data));
  }

  if (child.own_process_group) {
    // Disarmed first, because after the reaping the pid may name another process that the guard
    // would kill.
    reap.armed = false;
    out.status = reap_whole(child.pid, true);
    return out;
  }
  int st = 0;
  pid_t r;
  while ((r = ::waitpid(child.pid, &st, 0)) < 0 && errno == EINTR) {}
  if (r < 0) return fail("wait for child: " + system_error_text(errno), ErrorKind::Io);
  reap.armed = false;
  out.status = ExitStatus::from_wait_status(st);
  return out;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) { out.push_back(static_cast<char>(c)); ++i; continue; }
    size_t len = 0;
    // Bounds for the second byte only: they shut out overlong forms (E0, F0), surrogates (ED) and
    // values above U+10FFFF (F4).
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
    // Stray continuation bytes, C0, C1 and F5 to FF can't start a sequence, so each is replaced by
    // itself.
    if (len == 0) { out += kReplacement; ++i; continue; }
    // A maximal prefix of a valid sequence becomes one replacement character.
    size_t j = 1;
    bool ok = true;
    // For E2 82 41 the loop stops at j = 2: one replacement stands for E2 82, and 41 is read
    // afresh as "A". A sequence cut off by the end of the input is handled alike.
    for (; j < len; ++j) {
      if (i + j >= n) { ok = false; break; }
      unsigned char cc = p[i + j];
      unsigned l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (cc < l || cc > h) { ok = false; break; }
    }
    if (ok) { out.append(s.substr(i, len)); i += len; }
    else { out += kReplacement; i += j; }
  }
  return out;
}

}  // namespace platform::process
