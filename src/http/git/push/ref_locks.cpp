#include "src/http/git/push/ref_locks.hpp"

#include <poll.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <cerrno>
#include <chrono>

#include "platform/async/runtime.hpp"
#include "platform/process/ending.hpp"
#include "platform/process/spawn.hpp"
#include "src/git/git_command.hpp"

namespace vesk::git::receive_pack_plan {

namespace pp = platform::process;

namespace {

constexpr const char* kVerifyFailed = "ref absence verification failed";

platform::Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      return platform::fail("Failed to write the ref transaction: " + pp::system_error_text(e),
                            e == EPIPE ? platform::ErrorKind::Closed : platform::ErrorKind::Io);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads through 8192-byte chunks until `lines` full lines are in, or the
// output ends or fails, or `within` has passed (a git stopped before it
// answered holds nothing for long). Returns what was read.
std::string read_lines(int fd, int lines, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::string out;
  char buf[8192];
  while (true) {
    int seen = 0;
    for (char c : out)
      if (c == '\n') ++seen;
    if (seen >= lines) return out;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// A git that exited, well or not, removed its lock files itself.
bool left_locks(const pp::EndedWithin& ended) { return !ended.on_its_own || !ended.status.code; }

}  // namespace

bool RefLockWatch::held() const {
  pollfd p{out_.get(), POLLIN, 0};
  int n = 0;
  while ((n = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  return n == 0;
}

std::string RefLocks::transaction(const std::vector<ExpectedRef>& refs) {
  std::string tx;
  auto item = [&tx](std::string_view text) {
    tx.append(text);
    tx.push_back('\0');
  };
  item("start");
  for (const auto& [ref, expected] : refs) {
    item("option no-deref");
    item("verify " + ref);
    item(expected);
  }
  item("prepare");
  return tx;
}

platform::Result<RefLocks> RefLocks::prepare(const std::filesystem::path& repo, const std::vector<ExpectedRef>& refs) {
  pp::ignore_sigpipe();
  pp::Command cmd = git_command({"update-ref", "--stdin", "-z"});
  cmd.cwd = repo;
  cmd.stdin_mode = pp::Stdio::Pipe;
  cmd.stdout_mode = pp::Stdio::Pipe;
  cmd.stderr_mode = pp::Stdio::Null;
  auto child = pp::spawn(cmd);
  if (!child) return std::unexpected(std::move(child.error()));

  RefLocks locks;
  locks.pid_ = child->pid;
  locks.stdin_ = std::move(child->stdin_fd);
  locks.watch_ = std::make_shared<RefLockWatch>(std::move(child->stdout_fd));

  // Everything in one write: git reads the whole transaction before it
  // answers, so nothing can stall between the items.
  auto written = write_all(locks.stdin_.get(), transaction(refs));
  if (written && read_lines(locks.watch_->fd(), 2, kRefLockPrepareWithin) == "start: ok\nprepare: ok\n") return locks;
  // A ref that did not verify ends git on its own, its locks removed; one
  // that a signal ended (or that had not answered in time, killed now) may
  // have left them.
  if (locks.release().left_locks) return platform::fail("ref lock git ended early", platform::ErrorKind::Io);
  if (!written) return std::unexpected(std::move(written.error()));
  return platform::fail(kVerifyFailed);
}

RefLocks::RefLocks(RefLocks&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), stdin_(std::move(o.stdin_)), watch_(std::move(o.watch_)) {}

RefLocks& RefLocks::operator=(RefLocks&& o) noexcept {
  if (this != &o) {
    drop();
    pid_ = std::exchange(o.pid_, -1);
    stdin_ = std::move(o.stdin_);
    watch_ = std::move(o.watch_);
  }
  return *this;
}

RefLocks::~RefLocks() { drop(); }

void RefLocks::drop() {
  // As release, but git is ended on the blocking pool: a push task may
  // drop its plan on an I/O thread.
  stdin_.reset();
  if (pid_ > 0) {
    auto job = [pid = std::exchange(pid_, -1), watch = std::move(watch_)] {
      (void)pp::reap_within(pid, true, kRefLockEndWithin);
    };
    boost::asio::post(platform::async::blocking_pool(), std::move(job));
  }
  watch_.reset();
}

RefLockEnd RefLocks::release() {
  RefLockEnd end;
  if (pid_ <= 0) return end;
  end.held = watch_->held();
  // End of input without "commit": git aborts the prepared transaction.
  stdin_.reset();
  end.left_locks = left_locks(pp::reap_within(std::exchange(pid_, -1), true, kRefLockEndWithin));
  watch_.reset();
  return end;
}

}  // namespace vesk::git::receive_pack_plan
