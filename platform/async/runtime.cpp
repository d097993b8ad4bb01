#include "platform/async/runtime.hpp"

#include <malloc.h>
#include <sched.h>
#include <openssl/crypto.h>

#include <algorithm>

namespace platform::async {

namespace {
constexpr std::size_t kHeapTopPad = 4 << 20;

// A store query allocates and frees a few MiB on its pool thread. By default
// the allocator hands the top of each thread's heap back to the kernel after
// every such job and faults it in again for the next one, which cost store
// queries about a sixth of their time. Keeping up to 4 MiB spare per heap
// avoids that; larger allocations still go back.
bool keep_heap_tops() {
  ::mallopt(M_TOP_PAD, kHeapTopPad);
  return true;
}

// OpenSSL frees each thread's own state when that thread exits, but only
// until its exit-time cleanup ran; pool threads that exit later leave theirs
// behind. Initialised before the pool exists, OpenSSL registers that cleanup
// first, so it runs after the pool has been joined at exit. (With no options
// the call returns before registering anything; loading the configuration is
// what the first use would do anyway.)
bool init_crypto_before_pool() { return OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1; }
}  // namespace

std::optional<unsigned> available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  if (n > 0) return n;
  return std::nullopt;
}

asio::thread_pool& blocking_pool() {
  static const bool tuned = keep_heap_tops();
  (void)tuned;
  static const bool crypto = init_crypto_before_pool();
  (void)crypto;
  // Blocking jobs wait on disks and child processes, not on CPU, so the pool
  // is wider than the core count.
  static asio::thread_pool pool(std::max(16u, 4 * std::max(1u, std::thread::hardware_concurrency())));
  return pool;
}

// The main heap keeps the spare top that keep_heap_tops asks for.
void release_free_heap() { ::malloc_trim(kHeapTopPad); }

namespace {
thread_local bool runtime_thread = false;
}  // namespace

bool on_runtime_thread() { return runtime_thread; }

namespace detail {
void mark_runtime_thread(bool on) { runtime_thread = on; }
}  // namespace detail

Runtime::Runtime(unsigned threads)
    : ctx_(static_cast<int>(threads ? threads : available_cpus().value_or(1))),
      threads_(threads ? threads : available_cpus().value_or(1)) {}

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
  for (unsigned i = 1; i < threads_; ++i)
    workers_.emplace_back([this] {
      detail::mark_runtime_thread(true);
      ctx_.run();
    });
  const bool was = on_runtime_thread();
  detail::mark_runtime_thread(true);
  ctx_.run();
  detail::mark_runtime_thread(was);
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
}

}  // namespace platform::async
