#pragma once
// Children of a test process end with it, however it ends: a test binary
// killed by ctest's timeout runs no destructor, and a server it started
// would otherwise live on. Each child asks the kernel for SIGKILL when its
// parent goes (PR_SET_PDEATHSIG). The kernel sends it when the *thread* that
// forked ends, not the process, so every fork happens on one launcher thread
// that lives as long as the process: a test may start a server from a worker
// thread that ends long before the server should.
//
//   LaunchPlan plan{"/path/to/program", {"program", "--flag"}, {"PATH=/usr/bin"}};
//   plan.dup2s = {{pipe_write_end, 1}};
//   auto pid = launch(std::move(plan));   // an errno value on failure
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vesk::testing {

// In a child just forked from `parent` (before exec): the child gets SIGKILL
// when the forking thread ends, and ends at once if the parent is gone
// already (it died between the fork and this call).
inline void end_with_parent(pid_t parent) noexcept {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
}

struct LaunchPlan {
  std::string program;            // the file executed
  std::vector<std::string> argv;  // its name first
  std::vector<std::string> env;   // "NAME=value": exactly the child's environment
  std::filesystem::path cwd;      // empty: this process's
  // dup2(from, to) in order; from == to keeps `to` open across exec.
  std::vector<std::pair<int, int>> dup2s;
  // Opened on /dev/null after the dup2s (standard input for reading,
  // anything else for writing).
  std::vector<int> null_fds{0};
  // The child's limit of open descriptors (RLIMIT_NOFILE), when set.
  std::optional<rlim_t> max_open_files;
};

namespace detail {

// Forks and executes `plan` on the calling thread. The exec's errno comes
// back over a close-on-exec pipe; nothing in the child allocates.
inline std::expected<pid_t, int> fork_exec(const LaunchPlan& plan) {
  std::vector<char*> argv;
  for (const auto& a : plan.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : plan.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(e);
  }
  if (pid == 0) {
    end_with_parent(parent);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    auto fail = [&] {
      const int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    };
    for (const auto& [from, to] : plan.dup2s) {
      if (from == to) {
        // dup2 onto itself would leave close-on-exec set.
        const int flags = ::fcntl(to, F_GETFD);
        if (flags < 0 || ::fcntl(to, F_SETFD, flags & ~FD_CLOEXEC) < 0) fail();
      } else if (::dup2(from, to) < 0) {
        fail();
      }
    }
    for (int fd : plan.null_fds) {
      const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null < 0 || ::dup2(null, fd) < 0) fail();
      if (null != fd) ::close(null);
    }
    if (plan.max_open_files) {
      const rlimit limit{*plan.max_open_files, *plan.max_open_files};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) fail();
    }
    if (!plan.cwd.empty() && ::chdir(plan.cwd.c_str()) != 0) fail();
    ::execve(plan.program.c_str(), argv.data(), envp.data());
    fail();
  }
  ::close(report[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n > 0) {
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(child_errno);
  }
  return pid;
}

// The one thread every child is forked from. It is never joined: it ends
// with the process, and its children with it.
class Launcher {
 public:
  static Launcher& instance() {
    static Launcher* launcher = new Launcher;  // never destroyed: see above
    return *launcher;
  }

  std::expected<pid_t, int> launch(LaunchPlan plan) {
    // A forked copy of this process has no launcher thread: it forks itself.
    if (::getpid() != owner_) return fork_exec(plan);
    std::packaged_task<std::expected<pid_t, int>()> task([p = std::move(plan)] { return fork_exec(p); });
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(task));
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Launcher() {
    std::thread([this] {
      for (;;) {
        std::packaged_task<std::expected<pid_t, int>()> job;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }

  const pid_t owner_ = ::getpid();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<std::expected<pid_t, int>()>> jobs_;  // guarded by mu_
};

}  // namespace detail

// Starts `plan` as a child that ends with this process; its pid, or the
// errno of what failed (fork, a descriptor action, chdir or exec).
inline std::expected<pid_t, int> launch(LaunchPlan plan) {
  return detail::Launcher::instance().launch(std::move(plan));
}

}  // namespace vesk::testing
