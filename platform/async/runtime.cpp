#include "platform/async/runtime.hpp"

#include "platform/async/cpus.hpp"
#include "platform/async/heap.hpp"

#include <openssl/crypto.h>

#include <algorithm>

namespace platform::async {

namespace {
// OpenSSL frees each thread's own state when that thread exits, but only
// until its exit-time cleanup ran; pool threads that exit later leave theirs
// behind. Initialised before the pool exists, OpenSSL registers that cleanup
// first, so it runs after the pool has been joined at exit. (With no options
// the call returns before registering anything; loading the configuration is
// what the first use would do anyway.)
bool init_crypto_before_pool() { return OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1; }
}  // namespace

unsigned blocking_pool_threads() {
  // Blocking jobs wait on disks and child processes, not on CPU, so the pool
  // is wider than the CPUs the process may use, and never narrower than 16,
  // so that a few long waits for git leave room for the store's reads.
  return std::max(16u, 4 * usable_cpus());
}

asio::thread_pool& blocking_pool() {
  tune_allocator();
  static const bool crypto = init_crypto_before_pool();
  (void)crypto;
  static asio::thread_pool pool(blocking_pool_threads());
  return pool;
}

namespace {
thread_local bool runtime_thread = false;
}  // namespace

bool on_runtime_thread() { return runtime_thread; }

namespace detail {
void mark_runtime_thread(bool on) { runtime_thread = on; }
}  // namespace detail

namespace {
unsigned runtime_threads(unsigned asked) {
  // Before any thread of the runtime allocates, so that the arena cap holds.
  tune_allocator();
  return asked ? asked : usable_cpus();
}
}  // namespace

Runtime::Runtime(unsigned threads) : ctx_(static_cast<int>(runtime_threads(threads))), threads_(runtime_threads(threads)) {}

namespace detail {
void BlockingJobs::begin() {
  std::lock_guard lock(mu_);
  ++running_;
}

void BlockingJobs::end() {
  std::lock_guard lock(mu_);
  if (--running_ == 0) idle_.notify_all();
}

void BlockingJobs::shutdown() {
  std::unique_lock lock(mu_);
  (void)idle_.wait_for(lock, std::chrono::seconds(30), [this] { return running_ == 0; });
}
}  // namespace detail

Runtime::~Runtime() {
  ctx_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
}

void Runtime::finished() {
  done_.store(true);
  ctx_.stop();
}

void Runtime::run_until_finished() {
  // The previous block_on stopped the context; without a restart run()
  // would return at once and the caller would read a result never produced.
  ctx_.restart();
  done_.store(false);
  auto guard = asio::make_work_guard(ctx_);
  detail::runtime_running(&ctx_, threads_);
  for (unsigned i = 1; i < threads_; ++i)
    workers_.emplace_back([this] {
      detail::mark_runtime_thread(true);
      ctx_.run();
    });
  const bool was = on_runtime_thread();
  detail::mark_runtime_thread(true);
  ctx_.run();
  detail::mark_runtime_thread(was);
  detail::runtime_running(&ctx_, 0);
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
}

}  // namespace platform::async
