#include "platform/process/spawn.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <system_error>

#include "platform/process/environment.hpp"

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

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct Attr {
  posix_spawnattr_t attr;
  Attr() { posix_spawnattr_init(&attr); }
  ~Attr() { posix_spawnattr_destroy(&attr); }
};

// Connects child fd `target` as `mode` asks; for a pipe, `ours` receives our
// end and `theirs` the child's (closed here after the spawn).
int plan_stream(FileActions& fa, int target, Stdio mode, UniqueFd& ours, UniqueFd& theirs) {
  switch (mode) {
    case Stdio::Inherit: return 0;
    case Stdio::Null:
      return posix_spawn_file_actions_addopen(&fa.fa, target, "/dev/null",
                                              target == 0 ? O_RDONLY : O_WRONLY, 0);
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
      return posix_spawn_file_actions_adddup2(&fa.fa, theirs.get(), target);
    }
  }
  return EINVAL;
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

  SpawnedChild child;
  UniqueFd their_in, their_out, their_err;
  FileActions fa;
  if (int e = plan_stream(fa, 0, cmd.stdin_mode, child.stdin_fd, their_in)) return start_failure(e);
  if (int e = plan_stream(fa, 1, cmd.stdout_mode, child.stdout_fd, their_out)) return start_failure(e);
  if (int e = plan_stream(fa, 2, cmd.stderr_mode, child.stderr_fd, their_err)) return start_failure(e);
  // Nothing of ours leaks into the child, whatever other threads opened
  // without close-on-exec.
  if (int e = posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3)) return start_failure(e);
  if (cmd.cwd) {
    if (int e = posix_spawn_file_actions_addchdir_np(&fa.fa, cmd.cwd->c_str())) return start_failure(e);
  }

  Attr attr;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr.attr, &empty);
  // Ignored signals (SIGPIPE above) would otherwise stay ignored across exec.
  posix_spawnattr_setsigdefault(&attr.attr, &all);
  if (cmd.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr.attr, 0);
  }
  posix_spawnattr_setflags(&attr.attr, flags);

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

  pid_t pid = -1;
  bool search = cmd.program.find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, cmd.program.c_str(), &fa.fa, &attr.attr, argv.data(), envp.data())
                  : posix_spawn(&pid, cmd.program.c_str(), &fa.fa, &attr.attr, argv.data(), envp.data());
  if (rc != 0) return start_failure(rc);

  child.pid = pid;
  child.own_process_group = cmd.new_process_group;
  child.pidfd.reset(open_pidfd(pid));
  return child;
}

}  // namespace platform::process
