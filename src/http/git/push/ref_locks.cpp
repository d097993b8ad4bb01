#include "src/http/git/push/ref_locks.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process/child.hpp"
#include "platform/process/spawn.hpp"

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
// output ends or fails. Returns what was read.
std::string read_lines(int fd, int lines) {
  std::string out;
  char buf[8192];
  while (true) {
    int seen = 0;
    for (char c : out)
      if (c == '\n') ++seen;
    if (seen >= lines) return out;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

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
  pp::Command cmd("git", {"update-ref", "--stdin", "-z"});
  cmd.cwd = repo;
  cmd.stdin_mode = pp::Stdio::Pipe;
  cmd.stdout_mode = pp::Stdio::Pipe;
  cmd.stderr_mode = pp::Stdio::Null;
  auto child = pp::spawn(cmd);
  if (!child) return std::unexpected(std::move(child.error()));

  RefLocks locks;
  locks.pid_ = child->pid;
  locks.stdin_ = std::move(child->stdin_fd);
  locks.stdout_ = std::move(child->stdout_fd);

  // Everything in one write: git reads the whole transaction before it
  // answers, so nothing can stall between the items.
  if (auto w = write_all(locks.stdin_.get(), transaction(refs)); !w) return std::unexpected(std::move(w.error()));
  if (read_lines(locks.stdout_.get(), 2) != "start: ok\nprepare: ok\n") {
    // The destructor aborts and reaps git.
    return platform::fail(kVerifyFailed);
  }
  return locks;
}

RefLocks::RefLocks(RefLocks&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), stdin_(std::move(o.stdin_)), stdout_(std::move(o.stdout_)) {}

RefLocks& RefLocks::operator=(RefLocks&& o) noexcept {
  if (this != &o) {
    drop();
    pid_ = std::exchange(o.pid_, -1);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
  }
  return *this;
}

RefLocks::~RefLocks() { drop(); }

void RefLocks::drop() {
  // As release, but git is reaped on the blocking pool: a push task may
  // drop its plan on an I/O thread.
  stdin_.reset();
  if (pid_ > 0) pp::reap_later(std::exchange(pid_, -1), std::move(stdout_));
  stdout_.reset();
}

void RefLocks::release() {
  // End of input without "commit": git aborts the prepared transaction.
  // The output stays open until git has gone, so that nothing git still
  // writes can kill it before it has removed its lock files.
  stdin_.reset();
  if (pid_ > 0) reap(std::exchange(pid_, -1));
  stdout_.reset();
}

}  // namespace vesk::git::receive_pack_plan
