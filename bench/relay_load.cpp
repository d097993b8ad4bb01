// Load driver of the front door and relay-server layer. A child process runs
// the server pinned to a fixed number of cores; this process, pinned to the
// other cores, connects many WebSocket clients over loopback and reports:
//   - accepted events per second (every event verified by the relay), against
//     the single-core verification rate measured here, in this run;
//   - REQ latency (stored events up to EOSE), against a bare COUNT round trip;
//   - memory per idle connection (growth of the server's resident set).
// Usage: bench_relay_load [--server-cores N] [--clients N] [--events N] [--idle N]
// With --real first, the real server instead (see relay_real.hpp).
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_set>

#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "bench/relay_real.hpp"
#include "src/http/server.hpp"
#include "platform/async/cpus.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace pn = platform::nostr;
namespace pr = platform::relay;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Enough of an event store for ingest and newest-first REQs: a hash set of
// ids and the events in arrival order.
class BenchStore final : public corvex::Corvex {
 public:
  std::string fmt() const override { return "BenchStore"; }
  std::string_view backend() const override { return "bench"; }
  corvex::FeatureFlags features() const override { return {}; }
  // An id already in ids_ is refused as Duplicate before the event is copied, so events_ holds
  // each id once however often a client repeats it. The lock is held to the end of the body, which
  // has no suspension point, so it is released on the thread that took it.
  asio::awaitable<corvex::Result<corvex::SaveEventStatus>> save_event(const pn::Event& e) override {
    std::lock_guard lock(mu_);
    if (!ids_.insert(e.id).second) co_return corvex::SaveEventStatus::rejected(corvex::RejectedReason::Duplicate);
    events_.push_back(e);
    co_return corvex::SaveEventStatus::success();
  }
  // Answers Absent without looking anything up; repeats are caught later, by the insert in
  // save_event.
  asio::awaitable<corvex::Result<corvex::DatabaseEventStatus>> check_id(const pn::EventId&) override {
    co_return corvex::DatabaseEventStatus::Absent;
  }
  asio::awaitable<corvex::Result<std::optional<pn::Event>>> event_by_id(const pn::EventId&) override {
    co_return std::optional<pn::Event>();
  }
  // Counts by building the full result, so the number is capped by the filter's limit, or by 500
  // when it has none.
  asio::awaitable<corvex::Result<std::size_t>> count(pn::Filter f) override { co_return select(f).size(); }
  asio::awaitable<corvex::Result<corvex::Events>> query(pn::Filter f) override { co_return select(f); }
  asio::awaitable<corvex::Result<std::vector<corvex::NegentropyItem>>> negentropy_items(pn::Filter) override {
    co_return std::vector<corvex::NegentropyItem>();
  }
  asio::awaitable<corvex::Result<void>> delete_events(pn::Filter) override { co_return corvex::Result<void>{}; }
  asio::awaitable<corvex::Result<void>> wipe() override { co_return corvex::Result<void>{}; }

 private:
  // Walks the events from the last saved to the first, so "newest" means order of arrival, not
  // created_at. A filter without a limit gets at most 500 events, and a limit of 0 returns
  // nothing. Saves wait while the scan holds the lock.
  corvex::Events select(const pn::Filter& f) {
    std::lock_guard lock(mu_);
    corvex::Events out;
    const std::size_t limit = f.limit.value_or(500);
    for (auto it = events_.rbegin(); it != events_.rend() && out.size() < limit; ++it)
      if (f.match(*it)) out.push_back(*it);
    return out;
  }
  // Guards both ids_ and events_, which save_event has to change together.
  std::mutex mu_;
  std::unordered_set<pn::EventId> ids_;
  std::vector<pn::Event> events_;
};

// Restricts the calling thread to CPUs first to first + count - 1: pin_to(4, 4) allows CPUs 4, 5,
// 6 and 7. Threads and child processes created afterwards inherit the mask, so this has to run
// before they are started.
void pin_to(unsigned first, unsigned count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (unsigned c = first; c < first + count; ++c) CPU_SET(c, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// Lifts the soft limit on open files to the hard one, which needs no privilege. Both processes
// hold a socket per connection, 2000 of them in the idle test by default.
void raise_fd_limit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

// Body of the child process. It talks to the parent over its standard streams: the port goes out
// on stdout, and end of input on stdin is the order to stop.
int serve(unsigned cores) {
  pin_to(0, cores);
  raise_fd_limit();
  asio::io_context ioc(static_cast<int>(cores));
  auto door = std::make_shared<vesk::http::FrontDoor>();
  pr::RelayLimits limits;
  limits.events_per_minute = 0;  // the figure is the verification-bound rate
  door->relay = pr::Relay::create(std::make_shared<BenchStore>(), std::make_shared<pr::AcceptAllPolicy>(), limits);
  // Port 0 lets the kernel pick a free port, which is read back below for the parent.
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptor.listen(4096);
  // The flush matters: stdout is a pipe here, and the parent blocks until it has read this number.
  // The socket is already listening, so a client that connects at once waits in the backlog.
  std::cout << acceptor.local_endpoint().port() << std::endl;
  asio::co_spawn(ioc, vesk::http::run_server_on_listener(std::move(acceptor), door), asio::detached);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < cores; ++i) threads.emplace_back([&] { ioc.run(); });
  std::string line;
  // Lines are read and dropped; the loop ends when the write end of the pipe closes, which also
  // happens if the parent dies.
  while (std::getline(std::cin, line)) {
  }
  ioc.stop();
  for (auto& t : threads) t.join();
  return 0;
}

// The parent's handle on the server process. Closing `to` ends the child's stdin and so makes
// serve() return.
struct Child {
  pid_t pid = -1;
  FILE* to = nullptr;
  unsigned short port = 0;
};

// Forks and runs this same binary again with --serve, then waits for the port it prints. main
// calls it after the signing threads are joined, so no other thread of its own is running at the
// fork.
Child start_server(unsigned cores) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) std::abort();
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // The child must drop its copy of the write end; while it held one, its own stdin would never
    // reach end of file and it would not stop.
    close(in[1]);
    close(out[0]);
    std::string n = std::to_string(cores);
    execl("/proc/self/exe", "bench_relay_load", "--serve", n.c_str(), nullptr);
    // Reached if exec fails. _exit skips the exit handlers and stdio buffers copied from the
    // parent.
    _exit(127);
  }
  close(in[0]);
  // With the parent's copy closed, a child that dies before printing its port gives end of file
  // here, and the read below aborts instead of waiting forever.
  close(out[1]);
  c.to = fdopen(in[1], "w");
  FILE* from = fdopen(out[0], "r");
  unsigned port = 0;
  if (std::fscanf(from, "%u", &port) != 1) std::abort();
  c.port = static_cast<unsigned short>(port);
  return c;
}

// Resident memory in KiB from the VmRSS line of the process's status file, or 0 when the file or
// the line can't be read.
long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long v = 0;
  while (f >> key) {
    if (key == "VmRSS:") {
      f >> v;
      return v;
    }
    // Skips the rest of a line whose key isn't the one wanted, so that the next word read is again
    // a key.
    std::string rest;
    std::getline(f, rest);
  }
  return 0;
}

// User plus system CPU seconds the process has used.
double cpu_seconds(pid_t pid) { return real_bench::cpu_seconds_of(pid); }

using Ws = websocket::stream<beast::tcp_stream>;

// Each stream gets a strand of its own because several threads run the io_context. Nagle's
// algorithm is turned off so that small messages are not held back, which would show up in the
// latencies.
asio::awaitable<std::unique_ptr<Ws>> open_ws(unsigned short port) {
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_unique<Ws>(asio::make_strand(ex));
  co_await beast::get_lowest_layer(*ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                      asio::use_awaitable);
  beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
  co_await ws->async_handshake("127.0.0.1", "/", asio::use_awaitable);
  co_return ws;
}

// Sends every event of the slice and counts the OK answers that accept.
asio::awaitable<void> publish_all(unsigned short port, const std::vector<std::string>* messages, std::size_t first,
                                  std::size_t last, std::atomic<std::size_t>* accepted) {
  auto ws = co_await open_ws(port);
  Ws& s = *ws;
  // The writer runs beside the read loop below, so answers are drained while events still go out.
  // There is no window: the next message is written as soon as the last write completes.
  asio::co_spawn(
      s.get_executor(),
      [&s, messages, first, last]() -> asio::awaitable<void> {
        for (std::size_t i = first; i < last; ++i) co_await s.async_write(asio::buffer((*messages)[i]), asio::use_awaitable);
      },
      asio::detached);
  beast::flat_buffer buf;
  // Expects one message per event of the slice, and leaves the writer's reference to the stream
  // valid by staying in this frame while answers are due.
  for (std::size_t i = first; i < last; ++i) {
    buf.clear();
    co_await s.async_read(buf, asio::use_awaitable);
    auto text = beast::buffers_to_string(buf.data());
    // Matches the end of the quoted event id followed by the accepted flag, as in
    // ["OK","<id>",true,""]; a refusal carries false there.
    if (text.find("\",true,") != std::string::npos) accepted->fetch_add(1);
  }
  co_await s.async_close(websocket::close_code::normal, asio::use_awaitable);
}

using real_bench::percentile;

}  // namespace

int main(int argc, char** argv) {
  // The way start_server enters this program again; it comes first so that the child does none of
  // the work below.
  if (argc >= 3 && std::string(argv[1]) == "--serve") return serve(static_cast<unsigned>(std::stoul(argv[2])));
  if (argc >= 2 && std::string(argv[1]) == "--real") return real_bench::main_real(argc, argv);

  const unsigned hw = std::max(2u, platform::async::usable_cpus());
  // Half of the usable cores, at most four: 16 cores give the server 4 and the clients 12, 6 cores
  // give 3 and 3.
  unsigned server_cores = std::min(4u, hw / 2);
  std::size_t clients = 64, events = 40000, idle = 2000;
  // Flags are read in pairs with a number. An unknown flag is skipped with its value, and a last
  // flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string f = argv[i];
    std::size_t v = std::stoull(argv[i + 1]);
    if (f == "--server-cores") server_cores = static_cast<unsigned>(v);
    else if (f == "--clients") clients = v;
    else if (f == "--events") events = v;
    else if (f == "--idle") idle = v;
  }
  raise_fd_limit();
  const unsigned client_cores = std::max(1u, hw - server_cores);
  // The clients take the CPUs after the server's: with 8 cores and 4 for the server, CPUs 4 to 7.
  // If the server is given all 8, the start wraps to CPU 0 and the clients share that one with it.
  pin_to(server_cores % hw, std::min(client_cores, hw - server_cores % hw));

  // Pre-signed events from many authors.
  std::vector<pn::Keys> authors;
  // Event i belongs to author i % 256, so the default 40000 events give each author at least 156,
  // well over the 20 that a REQ below asks for.
  for (int i = 0; i < 256; ++i) authors.push_back(pn::Keys::generate());
  std::vector<pn::Event> signed_events(events);
  {
    std::vector<std::thread> signers;
    const unsigned n = client_cores;
    for (unsigned t = 0; t < n; ++t)
      signers.emplace_back([&, t] {
        // Thread t signs events t, t + n, t + 2n and so on. The vector already has its full size
        // and no two threads share an index, so no lock is needed.
        for (std::size_t i = t; i < events; i += n)
          signed_events[i] = *pn::EventBuilder(1, fmt::format("load note {} with a little text in it", i))
                                  .tag({"t", "bench"})
                                  .created_at(1700000000 + i)
                                  .sign(authors[i % authors.size()]);
      });
    for (auto& t : signers) t.join();
  }
  std::vector<std::string> messages;
  messages.reserve(events);
  // Serialized before the clock starts. The clients send straight from these strings, so the
  // vector must stay unchanged until the ingest is over.
  for (const auto& e : signed_events) messages.push_back("[\"EVENT\"," + e.to_json() + "]");

  // Reference: full verification (id and signature) on one core, as each
  // session does it.
  double verify_rate;
  {
    pin_to(server_cores % hw, 1);
    const std::size_t n = std::min<std::size_t>(events, 20000);
    auto t0 = Clock::now();
    std::size_t ok = 0;
    for (std::size_t i = 0; i < n; ++i) ok += signed_events[i].verify().has_value();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    verify_rate = ok / secs;
    // Back to all client cores before the client threads are created, since they inherit this
    // mask. The server sets its own in serve().
    pin_to(server_cores % hw, std::min(client_cores, hw - server_cores % hw));
  }

  // Started after the signing and the reference measurement, so that the server doesn't compete
  // with them for CPU.
  Child server = start_server(server_cores);
  asio::io_context ioc;
  // Runs one coroutine, and what it spawns on this context, to completion. `f` holds the lambda's
  // captures and outlives the coroutine because the threads are joined here. An exception that
  // leaves the coroutine is rethrown inside a worker thread and ends the process.
  auto run_clients = [&](std::function<asio::awaitable<void>()> f) {
    asio::co_spawn(ioc, f(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < std::min(client_cores, 8u); ++i) threads.emplace_back([&] { ioc.run(); });
    for (auto& t : threads) t.join();
    // A context that ran out of work counts as stopped; without the restart the next phase's run()
    // would return at once.
    ioc.restart();
  };

  // Ingest.
  std::atomic<std::size_t> accepted{0};
  const double cpu0 = cpu_seconds(server.pid);
  auto t0 = Clock::now();
  run_clients([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::atomic<std::size_t> done{0};
    asio::steady_timer all_done(ex, Clock::time_point::max());
    for (std::size_t c = 0; c < clients; ++c) {
      // Slices meet without gap or overlap even when the division isn't exact: 10 events over 3
      // clients give [0, 3), [3, 6) and [6, 10).
      std::size_t first = events * c / clients, last = events * (c + 1) / clients;
      asio::co_spawn(ex, publish_all(server.port, &messages, first, last, &accepted), [&](std::exception_ptr e) {
        // A failed client is reported but still counted as done, so one broken connection doesn't
        // hold up the phase.
        if (e) std::cerr << "client failed\n";
        if (++done == clients) all_done.cancel();
      });
    }
    boost::system::error_code ec;
    // The cancel ends the wait with an error, which goes into ec instead of being thrown.
    co_await all_done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  });
  // The time covers connecting, the handshakes and the closing as well as the events.
  const double ingest_secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double ingest_rate = accepted.load() / ingest_secs;
  const double ingest_cpu = cpu_seconds(server.pid) - cpu0;

  // REQ latency: stored events up to EOSE, against a COUNT round trip.
  std::vector<double> req_ms, rtt_ms;
  run_clients([&]() -> asio::awaitable<void> {
    auto ws = co_await open_ws(server.port);
    beast::flat_buffer buf;
    for (int i = 0; i < 300; ++i) {
      auto a = Clock::now();
      // The load is all of kind 1, so kind 9 matches none of it and the answer is a single
      // message. The temporary string lives until the awaited write has finished.
      co_await ws->async_write(asio::buffer(std::string("[\"COUNT\",\"c\",{\"kinds\":[9],\"limit\":1}]")),
                               asio::use_awaitable);
      buf.clear();
      co_await ws->async_read(buf, asio::use_awaitable);
      rtt_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
      const auto author = authors[i % authors.size()].public_key().hex();
      std::string req = "[\"REQ\",\"r" + std::to_string(i) + "\",{\"kinds\":[1],\"authors\":[\"" + author +
                        "\"],\"limit\":20}]";
      // The clock restarts once the request text is built, so building it isn't counted.
      a = Clock::now();
      co_await ws->async_write(asio::buffer(req), asio::use_awaitable);
      for (;;) {
        buf.clear();
        co_await ws->async_read(buf, asio::use_awaitable);
        if (beast::buffers_to_string(buf.data()).starts_with("[\"EOSE\"")) break;
      }
      req_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
      // Ends the subscription so that the 300 requests don't pile up on this connection; no reply
      // is read for it.
      co_await ws->async_write(asio::buffer("[\"CLOSE\",\"r" + std::to_string(i) + "\"]"), asio::use_awaitable);
    }
    co_await ws->async_close(websocket::close_code::normal, asio::use_awaitable);
  });

  // Memory per idle connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Taken after the ingest, so the stored events are part of both readings and drop out of the
  // difference.
  const long before = rss_kib(server.pid);
  // Keeps the streams alive after the coroutine ends; destroying one would close its socket before
  // memory is read again.
  std::vector<std::unique_ptr<Ws>> idle_conns;
  std::mutex idle_mu;
  run_clients([&]() -> asio::awaitable<void> {
    for (std::size_t i = 0; i < idle; ++i) {
      auto ws = co_await open_ws(server.port);
      std::lock_guard lock(idle_mu);
      idle_conns.push_back(std::move(ws));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = rss_kib(server.pid);
  // Growth of 80000 KiB over 2000 connections gives 40 KiB each. Without idle connections the
  // figure is 0 rather than a division by zero.
  const double per_conn_kib = idle ? static_cast<double>(after - before) / idle : 0;

  // Half of what the server's cores could verify if they did nothing else: 4 cores at 10000
  // verifications a second make a goal of 20000 events a second.
  const double goal = 0.5 * server_cores * verify_rate;
  std::cout << fmt::format("server cores (pinned)            {}\n", server_cores);
  std::cout << fmt::format("clients                          {} publishing {} events\n", clients, accepted.load());
  std::cout << fmt::format("single-core verify rate          {:.0f} events/s (reference)\n", verify_rate);
  std::cout << fmt::format("accepted events/s (verified)     {:.0f} events/s\n", ingest_rate);
  std::cout << fmt::format("  ratio to cores x verify rate   {:.2f} (goal >= 0.50)\n",
                           ingest_rate / (server_cores * verify_rate));
  std::cout << fmt::format("  ratio to the goal              {:.2f} (>= 1 meets it; goal {:.0f} events/s)\n",
                           ingest_rate / goal, goal);
  // On a shared machine the pinned cores may not be the server's alone; the
  // rate per CPU-second the server actually got shows how close to pure
  // verification the ingest path is.
  std::cout << fmt::format("server CPU during ingest         {:.2f} core-seconds over {:.2f} s\n", ingest_cpu,
                           ingest_secs);
  // CPU time is read in clock ticks, so a very short ingest can show 0, and these ratios are then
  // left out.
  if (ingest_cpu > 0)
    std::cout << fmt::format("  events per server CPU-second   {:.0f}, ratio to verify rate {:.2f}\n",
                             accepted.load() / ingest_cpu, accepted.load() / ingest_cpu / verify_rate);
  // percentile sorts its own copy and takes the element at p times the size: of 300 samples, index
  // 150 for the median and 297 for p99.
  std::cout << fmt::format("COUNT round trip (reference)     median {:.3f} ms, p99 {:.3f} ms\n", percentile(rtt_ms, 0.5),
                           percentile(rtt_ms, 0.99));
  std::cout << fmt::format("REQ to EOSE (20 stored events)   median {:.3f} ms, p99 {:.3f} ms, ratio {:.2f}\n",
                           percentile(req_ms, 0.5), percentile(req_ms, 0.99),
                           percentile(req_ms, 0.5) / percentile(rtt_ms, 0.5));
  std::cout << fmt::format("memory per idle connection       {:.1f} KiB over {} connections (goal < 50 KiB, ratio {:.2f})\n",
                           per_conn_kib, idle, per_conn_kib / 50.0);

  idle_conns.clear();
  // This is what stops the server: its stdin ends, serve() returns, and waitpid can collect the
  // process. Waiting before closing would block forever.
  std::fclose(server.to);
  int status = 0;
  waitpid(server.pid, &status, 0);
  return 0;
}
