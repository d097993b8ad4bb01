#pragma once
// The allocator's share of the process's memory, and giving back what a load
// left free. glibc gives each thread that allocates an arena (by default up
// to eight per core of the host) and keeps the spare top of each arena
// (M_TOP_PAD, 4 MiB here, for the store's query speed); malloc_trim hands
// back the free pages inside every arena but never the top of a thread's
// arena. So the arenas are counted from the CPUs the process may use (as are
// the threads), and once the process has been quiet for a whole interval the
// periodic release takes the tops of the arenas too. Nothing here needs an operator's setting; an
// arena cap the operator set (MALLOC_ARENA_MAX, GLIBC_TUNABLES) is kept.
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace platform::async {

// The spare top each arena keeps while the process is busy.
inline constexpr std::size_t kHeapTopPad = 4 << 20;
// Fewer blocking jobs than this per second over an interval: a quiet one.
inline constexpr double kQuietJobsPerSecond = 20;

// Sets the top pad and the arena cap. Idempotent; the runtime calls it before
// any of its threads exists (the cap applies to arenas made afterwards).
void tune_allocator();

// What the allocator holds (mallinfo2): bytes handed out and not freed yet
// (arenas and large mapped blocks), and free bytes it keeps in its arenas.
struct HeapFigures {
  std::size_t in_use = 0;
  std::size_t free = 0;
};
HeapFigures heap_figures();

// True when `jobs` blocking jobs over `elapsed` make a quiet interval.
bool quiet_interval(std::uint64_t jobs, std::chrono::steady_clock::duration elapsed);

// Hands the free memory of every allocator arena back to the kernel, so that
// what a large job used and freed leaves the resident set. When the blocking
// pool ran few jobs since the last call (a quiet interval), the spare tops
// of the arenas go back too: the next load pays a page fault for each page
// it takes again, once. Blocking, for a periodic job; returns whether the
// tops went back.
bool release_free_heap();

namespace detail {
// The runtime's io_context while its `threads` threads run it (0 threads
// when it stops), so that the release reaches their arenas as well.
void runtime_running(boost::asio::io_context* ctx, unsigned threads);
// Counts a blocking job, for the quiet test.
void count_blocking_job();
std::uint64_t blocking_jobs_counted();
}  // namespace detail

}  // namespace platform::async
