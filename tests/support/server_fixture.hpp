#pragma once
// Runs the real `vesk-quorl serve` for integration tests: loopback port 0, a
// temporary data directory, every relay list with a public default empty.
// start() waits for "Starting HTTP server on", stop() sends SIGTERM and
// collects the exit status and the whole output.
//
//   ServerProcess server;
//   auto started = server.start();          // false: see server.output()
//   ... connect to server.address() ...
//   int status = server.stop();             // exit status
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/child_launch.hpp"

namespace vesk::testing {

// A directory removed with everything in it when the object dies.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vesk-test") {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A child process with its standard output and error on one pipe.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    stop_drain();
    if (out_ >= 0) ::close(out_);
  }

  // The environment is exactly `env` (nothing inherited but PATH and the
  // sanitizer options). The child ends with this process (see
  // child_launch.hpp). Descriptors
  // in `keep_fds` stay open in the child under the same numbers.
  // With `log_file`, the child appends its output to that file (as an
  // operator's `>> log 2>&1` does) and this object follows the file instead
  // of a pipe.
  // With `max_open_files`, the child may hold that many descriptors at most.
  bool spawn(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::filesystem::path& cwd,
             const std::vector<int>& keep_fds = {}, const std::optional<std::filesystem::path>& log_file = {},
             std::optional<unsigned> max_open_files = {}) {
    int p[2];
    if (log_file) {
      p[1] = ::open(log_file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      p[0] = ::open(log_file->c_str(), O_RDONLY | O_CLOEXEC);
      if (p[0] < 0 || p[1] < 0) return false;
      ::lseek(p[0], 0, SEEK_END);
      tail_ = true;
    } else if (::pipe2(p, O_CLOEXEC) != 0) {
      return false;
    }
    LaunchPlan plan;
    plan.program = program;
    plan.argv = {program};
    plan.argv.insert(plan.argv.end(), args.begin(), args.end());
    plan.dup2s = {{p[1], 1}, {p[1], 2}};
    for (int fd : keep_fds) plan.dup2s.emplace_back(fd, fd);
    plan.cwd = cwd;
    if (max_open_files) plan.max_open_files = *max_open_files;
    if (const char* path = std::getenv("PATH")) plan.env.push_back(std::string("PATH=") + path);
    // A sanitized run's options reach the children too, so their reports
    // land where the run collects them.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
      if (const char* value = std::getenv(name); value && !env.contains(name))
        plan.env.push_back(std::string(name) + "=" + value);
    for (const auto& [k, v] : env) plan.env.push_back(k + "=" + v);
    // The child ends with this process even when it is killed outright.
    auto launched = launch(std::move(plan));
    ::close(p[1]);
    out_ = p[0];
    pid_ = launched ? *launched : -1;
    // A pipe is drained all the time, not only while a test waits: a
    // chatty child must never stall on a full pipe.
    if (!tail_) start_drain();
    return launched.has_value();
  }

  // Reads output until `needle` appears, the child closes its output, or the
  // timeout passes. Returns whether it appeared.
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output_.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
    }
    return true;
  }

  // Reads output until `done(output)` holds, the child closes its output, or
  // the timeout passes. Returns whether it held.
  template <class Pred>
  bool wait_until(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(output_)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return done(output_);
    }
    return true;
  }

  // How often `needle` occurs in the output so far.
  std::size_t count(const std::string& needle) const {
    absorb();
    std::size_t n = 0;
    for (auto at = output_.find(needle); at != std::string::npos; at = output_.find(needle, at + 1)) ++n;
    return n;
  }

  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // Waits for the end (reading all output); the exit status, or 128 + signal.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out_ >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (!read_some(static_cast<int>(left.count()))) break;
    }
    if (pid_ <= 0) return status_;
    int st = 0;
    if (out_ >= 0) ::kill(pid_, SIGKILL);  // it did not end in time
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }

  // The exit status once the child has ended; nothing while it runs.
  std::optional<int> exited() {
    if (pid_ <= 0) return status_;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return std::nullopt;
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }

  const std::string& output() const {
    absorb();
    return output_;
  }
  // The process id while it runs, else -1.
  pid_t pid() const { return pid_; }

 private:
  bool read_some(int timeout_ms) {
    if (out_ < 0) return false;
    if (tail_) return tail_some(timeout_ms);
    std::unique_lock lk(drain_->mu);
    drain_->cv.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                        [&] { return !drain_->pending.empty() || drain_->eof; });
    if (!drain_->pending.empty()) {
      output_ += drain_->pending;
      drain_->pending.clear();
      return true;
    }
    if (!drain_->eof) return false;
    lk.unlock();
    stop_drain();
    ::close(out_);
    out_ = -1;
    return false;
  }

  // What the drain thread read so far joins the output.
  void absorb() const {
    if (!drain_) return;
    std::lock_guard lk(drain_->mu);
    output_ += drain_->pending;
    drain_->pending.clear();
  }

  struct Drain {
    std::mutex mu;
    std::condition_variable cv;
    std::string pending;  // guarded by mu
    bool eof = false;     // guarded by mu
    std::atomic<bool> stop{false};
    std::thread thread;
  };

  void start_drain() {
    stop_drain();
    drain_ = std::make_unique<Drain>();
    Drain* d = drain_.get();
    const int fd = out_;
    d->thread = std::thread([d, fd] {
      char buf[65536];
      while (!d->stop.load()) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0) continue;
        auto n = ::read(fd, buf, sizeof buf);
        std::lock_guard lk(d->mu);
        if (n <= 0) {
          d->eof = true;
          d->cv.notify_all();
          return;
        }
        d->pending.append(buf, static_cast<std::size_t>(n));
        d->cv.notify_all();
      }
    });
  }

  // Ends the drain thread and keeps what it had read.
  void stop_drain() {
    if (!drain_) return;
    drain_->stop.store(true);
    if (drain_->thread.joinable()) drain_->thread.join();
    absorb();
  }

  // A file has no end while the child may still write: read what is there,
  // else wait a little; the end is the child's exit.
  bool tail_some(int timeout_ms) {
    char buf[4096];
    auto n = ::read(out_, buf, sizeof buf);
    if (n > 0) {
      output_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (exited()) {
      while ((n = ::read(out_, buf, sizeof buf)) > 0) output_.append(buf, static_cast<std::size_t>(n));
      ::close(out_);
      out_ = -1;
      return false;
    }
    ::usleep(static_cast<useconds_t>(std::min(timeout_ms, 20)) * 1000);
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = -1;
  bool tail_ = false;
  mutable std::string output_;
  std::unique_ptr<Drain> drain_;
};

// The lines of a server's output logged at WARN or ERROR, one per line.
inline std::string warnings_and_errors(const std::string& output) {
  std::string found;
  std::size_t at = 0;
  while (at < output.size()) {
    auto end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    const std::string_view line(output.data() + at, end - at);
    if (line.find(" WARN ") != std::string_view::npos || line.find(" ERROR ") != std::string_view::npos)
      found.append(line).append("\n");
    at = end + 1;
  }
  return found;
}

struct ServerOptions {
  // Added to (or replacing) the defaults below.
  std::map<std::string, std::string> env;
  std::vector<std::string> args;
  std::vector<int> keep_fds;
  // Output appended to this file instead of a pipe.
  std::optional<std::filesystem::path> log_file = std::nullopt;
  // The server's limit of open descriptors (RLIMIT_NOFILE).
  std::optional<unsigned> max_open_files = std::nullopt;
  // A command the server runs under (its program and arguments, before the
  // server's own), such as {"taskset", "-c", "0,1"}.
  std::vector<std::string> wrapper = {};
};

// For a server that fetches from our other servers on loopback: such
// targets allowed, the test seams on.
inline ServerOptions loopback_fetch_options() {
  ServerOptions o;
  o.env = {{"VESK_SYNC_ALLOW_NON_GLOBAL_TARGETS", "true"}, {"VESK_TEST", "1"}, {"VESK_LOG_LEVEL", "info"}};
  return o;
}

class ServerProcess {
 public:
  ServerProcess() : dir_("vesk-serve") {}

  // The defaults every test gets: loopback port 0, data under the temporary
  // directory, no relay lists that would reach other hosts.
  std::map<std::string, std::string> default_env() const {
    return {
        {"VESK_DOMAIN", "localhost"},
        {"VESK_BIND_ADDRESS", "127.0.0.1:0"},
        {"VESK_GIT_DATA_PATH", (dir_.path() / "git").string()},
        {"VESK_RELAY_DATA_PATH", (dir_.path() / "relay").string()},
        {"VESK_USER_INDEX_RELAYS", ""},
        {"VESK_SYNC_PLUS_FALLBACK_RELAYS", ""},
        {"VESK_LOG_LEVEL", "info"},
        {"HOME", dir_.path().string()},
    };
  }

  // Starts the server and waits until it reports its address.
  bool start(const ServerOptions& options = {}) {
    auto env = default_env();
    for (const auto& [k, v] : options.env) env[k] = v;
    std::vector<std::string> args{"serve"};
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::string program = VESK_BINARY_PATH;
    if (!options.wrapper.empty()) {
      args.insert(args.begin(), program);
      args.insert(args.begin(), options.wrapper.begin() + 1, options.wrapper.end());
      program = options.wrapper.front();
    }
    // A restart of the same object reads only what the new child wrote.
    const auto from = child_.output().size();
    const std::string needle = "Starting HTTP server on ";
    if (!child_.spawn(program, args, env, dir_.path(), options.keep_fds, options.log_file, options.max_open_files))
      return false;
    auto line_seen = [&](const std::string& out) {
      auto at = out.find(needle, from);
      return at != std::string::npos && out.find('\n', at) != std::string::npos;
    };
    if (!child_.wait_until(line_seen)) return false;
    auto pos = child_.output().find(needle, from);
    auto rest = child_.output().substr(pos + needle.size());
    address_ = rest.substr(0, rest.find_first_of(" \n"));
    return true;
  }

  // SIGTERM, then the exit status.
  int stop() {
    child_.signal(SIGTERM);
    return child_.wait();
  }

  const std::string& address() const { return address_; }
  // The port part of address().
  unsigned short port() const { return static_cast<unsigned short>(std::stoi(address_.substr(address_.rfind(':') + 1))); }
  const std::string& output() const { return child_.output(); }
  ChildProcess& child() { return child_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  ChildProcess child_;
  std::string address_;
};

}  // namespace vesk::testing
