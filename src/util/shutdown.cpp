#include "src/util/shutdown.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/base/log.hpp"

namespace vesk {

namespace asio = boost::asio;

namespace {

// A self-pipe: the handler writes the signal number, the coroutine reads it.
int g_pipe[2] = {-1, -1};

extern "C" void on_shutdown_signal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = ::write(g_pipe[1], &b, 1);  // a full pipe already holds a wake-up
  errno = saved;
}

bool make_pipe() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) == 0; });
  return ok;
}

bool install(int sig, std::string& error) {
  struct sigaction sa {};
  sa.sa_handler = on_shutdown_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(sig, &sa, nullptr) != 0) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

void log_received(int sig) {
  if (sig == SIGTERM) VESK_LOG_INFO("vesk_quorl", "Received SIGTERM, cleaning up...");
  else VESK_LOG_INFO("vesk_quorl", "Received SIGINT (Ctrl+C), cleaning up...");
}

}  // namespace

asio::awaitable<void> shutdown_signal() {
  std::string error;
  if (!make_pipe()) {
    // Without the pipe there is nothing to wait on: count it as the SIGINT
    // wait failing.
    log_received(SIGINT);
    co_return;
  }
  // Signals that came while nobody waited (after an earlier wait ended) are
  // not for this wait: they were the "later signals" that change nothing.
  for (unsigned char stale[64]; ::read(g_pipe[0], stale, sizeof stale) > 0;) {
  }
  if (!install(SIGTERM, error))
    VESK_LOG_ERROR("vesk_quorl", "Failed to install SIGTERM handler: " + error);
  bool have_term = error.empty();
  std::string int_error;
  if (!install(SIGINT, int_error)) {
    log_received(SIGINT);
    co_return;
  }
  int fd = ::fcntl(g_pipe[0], F_DUPFD_CLOEXEC, 3);
  if (fd < 0) {
    log_received(SIGINT);
    co_return;
  }
  asio::posix::stream_descriptor rd(co_await asio::this_coro::executor, fd);
  for (;;) {
    unsigned char b = 0;
    boost::system::error_code ec;
    co_await rd.async_wait(asio::posix::stream_descriptor::wait_read,
                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) {
      log_received(SIGINT);
      co_return;
    }
    auto n = ::read(fd, &b, 1);
    if (n == 1) {
      if (b == SIGTERM && !have_term) continue;
      log_received(b);
      co_return;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      log_received(SIGINT);
      co_return;
    }
  }
}

}  // namespace vesk
