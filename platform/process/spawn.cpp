#include "platform/process/spawn.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <expected>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/async/runtime.hpp"
#include "platform/process/environment.hpp"
#include "platform/process/pidfd.hpp"

// glibc's own name of clone(2): a sanitizer's interceptor of clone takes the
// child for a forked copy and resets the state of the starting thread from
// within it, which a child that shares our memory must never do.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

namespace platform::process {

namespace {

ErrorKind kind_of(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return ErrorKind::NotFound;
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    default: return ErrorKind::Io;
  }
}

std::unexpected<Error> start_failure(int err) { return fail(system_error_text(err), kind_of(err)); }

// One standard stream of the child: `from` duplicated onto `to`, or, with
// `from` < 0, /dev/null opened there.
struct StreamAction {
  int from = -1;
  int to = -1;
};

// Everything the child does between the clone and the exec, prepared by the
// caller: the child shares this process's memory until it executes, so it
// allocates nothing, takes no lock and calls no function that a sanitizer
// intercepts (only the raw system calls).
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  StreamAction streams[3];
  int stream_count = 0;
  bool new_group = false;
  pid_t parent = -1;
  long max_fd = 1024;  // for closing without close_range
  volatile int error = 0;  // the errno of the step that failed, set by the child
};

// The kernel's signal set: 64 signals.
constexpr long kKernelSigsetBytes = 8;

#define VESK_UNINSTRUMENTED __attribute__((no_sanitize_address, no_sanitize_thread, no_sanitize_undefined))

[[noreturn]] VESK_UNINSTRUMENTED void child_fail(ChildPlan* plan) {
  plan->error = errno;
  for (;;) ::syscall(SYS_exit_group, 127);
}

VESK_UNINSTRUMENTED int child_main(void* arg) {
  auto* plan = static_cast<ChildPlan*>(arg);
  // Every signal to its default action (ignored ones would stay ignored
  // across exec), while all are still blocked as the spawning thread had
  // them. A zeroed kernel sigaction is SIG_DFL on every layout.
  unsigned long dfl[8] = {};
  for (int sig = 1; sig < _NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, dfl, nullptr, kKernelSigsetBytes);
  // The child ends with this process, however it ends. The signal comes
  // when the spawning thread ends, which is why children start only on
  // threads that last as long as the program's run (Spawner). A parent that
  // died before this call already handed the child to another: then it
  // ends at once.
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) child_fail(plan);
  if (::syscall(SYS_getppid) != plan->parent) ::syscall(SYS_exit_group, 127);
  if (plan->new_group && ::syscall(SYS_setpgid, 0, 0) != 0) child_fail(plan);
  for (int i = 0; i < plan->stream_count; ++i) {
    const StreamAction& s = plan->streams[i];
    int from = s.from;
    if (from < 0) {
      from = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/dev/null", s.to == 0 ? O_RDONLY : O_WRONLY, 0));
      if (from < 0) child_fail(plan);
    }
    if (from == s.to) {
      if (::syscall(SYS_fcntl, from, F_SETFD, 0) != 0) child_fail(plan);
    } else {
      if (::syscall(SYS_dup3, from, s.to, 0) < 0) child_fail(plan);
      if (s.from < 0) ::syscall(SYS_close, from);
    }
  }
  // Nothing of ours leaks into the child, whatever other threads opened
  // without close-on-exec.
  if (::syscall(SYS_close_range, 3, ~0U, 0) != 0)
    for (long fd = 3; fd < plan->max_fd; ++fd) ::syscall(SYS_close, fd);
  if (plan->cwd && ::syscall(SYS_chdir, plan->cwd) != 0) child_fail(plan);
  unsigned long none[8] = {};
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, none, nullptr, kKernelSigsetBytes);
  ::syscall(SYS_execve, plan->path, plan->argv, plan->envp);
  child_fail(plan);
}

constexpr std::size_t kChildStack = 64 * 1024;

// A stack for the child between clone and exec, with a guard page below.
class ChildStack {
 public:
  ChildStack() {
    // Binds the library calls the child makes before it first needs them.
    (void)::syscall(SYS_getpid);
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    size_ = kChildStack + page;
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) return;
    ::mprotect(p, page, PROT_NONE);
    base_ = static_cast<char*>(p);
  }
  ~ChildStack() {
    if (base_) ::munmap(base_, size_);
  }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  void* top() const { return base_ ? base_ + size_ : nullptr; }

 private:
  char* base_ = nullptr;
  std::size_t size_ = 0;
};

// Starts the child of `plan` from the calling thread: the pid, or an errno.
// The thread waits until the child has executed or failed (CLONE_VFORK).
std::expected<pid_t, int> clone_child(ChildPlan& plan, const ChildStack& stack) {
  if (!stack.top()) return std::unexpected(ENOMEM);
  // No handler of ours may run in the child while it shares our memory.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::__clone(child_main, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return std::unexpected(clone_errno);
  if (const int e = plan.error; e != 0) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(e);
  }
  return pid;
}

// Where children are started. A child's parent-death signal fires when the
// thread that started it ends, so a child starts on a thread that lasts as
// long as the program's run: the calling one when it is a runtime or pool
// thread (no hand-over on the hot road), else one of a few threads of its
// own that are never joined; they end with the process, and every child
// with them.
class Spawner {
 public:
  static std::expected<pid_t, int> start_here(ChildPlan& plan) {
    thread_local ChildStack stack;
    return clone_child(plan, stack);
  }

  static Spawner& instance() {
    static Spawner* spawner = new Spawner;  // never destroyed: see above
    return *spawner;
  }

  std::expected<pid_t, int> start(ChildPlan& plan) {
    // A forked copy of this process has none of these threads.
    if (::getpid() != owner_) {
      ChildStack stack;
      return clone_child(plan, stack);
    }
    Job job{&plan};
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(&job);
    }
    queued_.notify_one();
    std::unique_lock lock(mu_);
    started_.wait(lock, [&] { return job.done; });
    return job.result;
  }

 private:
  static constexpr unsigned kThreads = 2;

  struct Job {
    ChildPlan* plan;
    std::expected<pid_t, int> result = std::unexpected(0);
    bool done = false;  // guarded by mu_
  };

  Spawner() {
    for (unsigned i = 0; i < kThreads; ++i) std::thread([this] { serve(); }).detach();
  }

  void serve() {
    ChildStack stack;
    for (;;) {
      Job* job = nullptr;
      {
        std::unique_lock lock(mu_);
        queued_.wait(lock, [&] { return !jobs_.empty(); });
        job = jobs_.front();
        jobs_.pop_front();
      }
      auto result = clone_child(*job->plan, stack);
      {
        std::lock_guard lock(mu_);
        job->result = result;
        job->done = true;
      }
      started_.notify_all();
    }
  }

  const pid_t owner_ = ::getpid();
  std::mutex mu_;
  std::condition_variable queued_;
  std::condition_variable started_;
  std::deque<Job*> jobs_;  // guarded by mu_
};

// Connects child fd `target` as `mode` asks; for a pipe, `ours` receives our
// end and `theirs` the child's (closed here after the spawn).
int plan_stream(ChildPlan& plan, int target, Stdio mode, UniqueFd& ours, UniqueFd& theirs) {
  switch (mode) {
    case Stdio::Inherit: return 0;
    case Stdio::Null: plan.streams[plan.stream_count++] = StreamAction{-1, target}; return 0;
    case Stdio::Pipe: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return errno;
      // The child reads its standard input from the read end; it writes its
      // output to the write end.
      if (target == 0) {
        theirs.reset(p[0]);
        ours.reset(p[1]);
      } else {
        theirs.reset(p[1]);
        ours.reset(p[0]);
      }
      plan.streams[plan.stream_count++] = StreamAction{theirs.get(), target};
      return 0;
    }
  }
  return EINVAL;
}

// The file a program name without "/" names on this process's search path,
// as execvp finds it: the first executable regular file.
std::expected<std::string, int> resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = ::getenv("PATH");
  std::string_view dirs = path && *path ? path : "/bin:/usr/bin";
  int err = ENOENT;
  while (true) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      err = EACCES;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::unexpected(err);
}

long max_fd() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
  return static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

}  // namespace

std::string system_error_text(int err) { return std::system_category().message(err); }

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL &&
        !(old.sa_flags & SA_SIGINFO)) {
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      sigemptyset(&ign.sa_mask);
      ::sigaction(SIGPIPE, &ign, nullptr);
    }
  });
}

Result<SpawnedChild> spawn(const Command& cmd) {
  if (cmd.program.empty()) return fail("empty program name", ErrorKind::InvalidInput);
  if (cmd.stdin_mode == Stdio::Pipe) ignore_sigpipe();
  auto path = resolve_program(cmd.program);
  if (!path) return start_failure(path.error());

  SpawnedChild child;
  UniqueFd their_in, their_out, their_err;
  ChildPlan plan;
  if (int e = plan_stream(plan, 0, cmd.stdin_mode, child.stdin_fd, their_in)) return start_failure(e);
  if (int e = plan_stream(plan, 1, cmd.stdout_mode, child.stdout_fd, their_out)) return start_failure(e);
  if (int e = plan_stream(plan, 2, cmd.stderr_mode, child.stderr_fd, their_err)) return start_failure(e);

  std::vector<std::string> argv_store;
  argv_store.reserve(cmd.args.size() + 1);
  argv_store.push_back(cmd.program);
  for (const auto& a : cmd.args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  auto env_store = child_environment(cmd);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string cwd = cmd.cwd ? cmd.cwd->string() : std::string();
  plan.path = path->c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = cmd.cwd ? cwd.c_str() : nullptr;
  plan.new_group = cmd.new_process_group;
  plan.parent = ::getpid();
  plan.max_fd = max_fd();

  auto pid = platform::async::on_runtime_thread() ? Spawner::start_here(plan) : Spawner::instance().start(plan);
  if (!pid) return start_failure(pid.error());

  child.pid = *pid;
  child.own_process_group = cmd.new_process_group;
  child.pidfd.reset(open_pidfd(*pid));
  return child;
}

}  // namespace platform::process
