#include "platform/async/heap.hpp"

#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>

#include "platform/async/cpus.hpp"
#include "platform/async/runtime.hpp"

namespace platform::async {

namespace {

std::atomic<std::uint64_t> jobs_counted{0};

bool operator_set_arena_max() {
  if (std::getenv("MALLOC_ARENA_MAX")) return true;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return tunables && std::strstr(tunables, "glibc.malloc.arena_max");
}

// A free of at least 64 KiB has glibc trim the top of the freed block's
// arena down to M_TOP_PAD. The block stays under the mmap threshold (fixed at
// 128 KiB once M_TOP_PAD is set), so it comes from the calling thread's
// arena.
void trim_own_arena() {
  void* p = std::malloc(96 * 1024);
  // The pair must not be folded away by the compiler.
  asm volatile("" : : "r"(p) : "memory");
  std::free(p);
}

// Runs trim_own_arena on each of `threads` threads that run `ex`'s jobs:
// each job holds its thread until all have one (or a deadline passes, when
// some thread is busy with a long job), so that no thread takes two. Only
// while the process is quiet: the hold lasts as long as it takes every
// thread to pick up its job.
template <class Executor>
void trim_arenas_of(Executor ex, std::size_t threads) {
  struct Meeting {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t arrived = 0;  // guarded by mu
    std::size_t done = 0;     // guarded by mu
  };
  auto meeting = std::make_shared<Meeting>();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  for (std::size_t i = 0; i < threads; ++i)
    asio::post(ex, [meeting, threads, deadline] {
      std::unique_lock lock(meeting->mu);
      ++meeting->arrived;
      meeting->cv.notify_all();
      meeting->cv.wait_until(lock, deadline, [&] { return meeting->arrived >= threads; });
      lock.unlock();
      trim_own_arena();
      lock.lock();
      ++meeting->done;
      meeting->cv.notify_all();
    });
  std::unique_lock lock(meeting->mu);
  meeting->cv.wait_until(lock, deadline + std::chrono::milliseconds(100), [&] { return meeting->done >= threads; });
}

// The runtime whose threads' arenas the release trims too.
std::mutex runtime_mu;
asio::io_context* runtime_context = nullptr;  // guarded by runtime_mu
unsigned runtime_context_threads = 0;         // guarded by runtime_mu

}  // namespace

void tune_allocator() {
  static const bool tuned = [] {
    // A store query allocates and frees a few MiB on its pool thread. By
    // default the allocator hands the top of each thread's heap back to the
    // kernel after every such job and faults it in again for the next one,
    // which cost store queries about a sixth of their time. Keeping up to
    // 4 MiB spare per heap avoids that; larger allocations still go back.
    ::mallopt(M_TOP_PAD, static_cast<int>(kHeapTopPad));
    // glibc allows eight arenas per core of the host, whatever the process
    // may use; here eight per usable CPU. Fewer cost the relay's ingest: with
    // one arena per CPU it took about a sixth fewer events a second, its
    // threads waiting on each other's arena locks.
    if (!operator_set_arena_max()) ::mallopt(M_ARENA_MAX, static_cast<int>(8 * usable_cpus()));
    return true;
  }();
  (void)tuned;
}

HeapFigures heap_figures() {
  const struct mallinfo2 m = ::mallinfo2();
  return HeapFigures{m.uordblks + m.hblkhd, m.fordblks};
}

bool quiet_interval(std::uint64_t jobs, std::chrono::steady_clock::duration elapsed) {
  const double secs = std::chrono::duration<double>(elapsed).count();
  if (secs <= 0) return false;
  return static_cast<double>(jobs) < kQuietJobsPerSecond * secs;
}

bool release_free_heap() {
  static std::mutex mu;
  static std::uint64_t last_jobs = 0;                       // guarded by mu
  static auto last_at = std::chrono::steady_clock::now();  // guarded by mu
  std::lock_guard lock(mu);
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t jobs = detail::blocking_jobs_counted();
  const bool quiet = quiet_interval(jobs - last_jobs, now - last_at);
  bool tops = false;
  if (quiet) {
    // The pad is 0 while the arenas are trimmed, then the spare room again:
    // a free meanwhile on another thread only trims its own arena further.
    ::mallopt(M_TOP_PAD, 0);
    trim_arenas_of(blocking_pool().get_executor(), blocking_pool_threads());
    {
      std::lock_guard held(runtime_mu);
      if (runtime_context) trim_arenas_of(runtime_context->get_executor(), runtime_context_threads);
    }
    trim_own_arena();
    ::malloc_trim(0);
    ::mallopt(M_TOP_PAD, static_cast<int>(kHeapTopPad));
    tops = true;
  } else {
    // The main heap keeps the spare top that tune_allocator asks for.
    ::malloc_trim(kHeapTopPad);
  }
  // The jobs of the trim itself do not count against the next interval.
  last_jobs = detail::blocking_jobs_counted();
  last_at = std::chrono::steady_clock::now();
  return tops;
}

namespace detail {
void runtime_running(asio::io_context* ctx, unsigned threads) {
  std::lock_guard lock(runtime_mu);
  if (threads > 0) {
    runtime_context = ctx;
    runtime_context_threads = threads;
  } else if (runtime_context == ctx) {
    runtime_context = nullptr;
    runtime_context_threads = 0;
  }
}

void count_blocking_job() { jobs_counted.fetch_add(1, std::memory_order_relaxed); }
std::uint64_t blocking_jobs_counted() { return jobs_counted.load(std::memory_order_relaxed); }
}  // namespace detail

}  // namespace platform::async
