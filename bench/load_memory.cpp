// The real server's memory under load and after it: what a burst of writes
// and a query load leave behind once they have ended.
//
// Burst: --events kind-10317 lists over --connections slots (40) with 58 of each
// connection's events in flight (each connection sends the 60 the relay
// takes from it in a minute, then the next one opens). Printed: the server's
// RssAnon and the allocator's in-use bytes (its vesk_heap_in_use_bytes) before,
// right after, and after the checkpoints that follow; and the writer's
// largest batch.
//
// Query: a store of --req-events records, then 20 connections looping REQs of
// 11 filter shapes and 5 looping NIP-77 sessions for --minutes; printed:
// RssAnon each minute and at the end of the load, REQ-to-EOSE p50/p99 and
// REQs per second over the load, then RssAnon after --idle-minutes of quiet.
//
// --checkpoint-ms MS (default 2000) runs the checkpoint every MS ms (test
// seams on); 0 runs the real minute. --binary PATH runs another build of the
// server (an older one, for a before/after row). The full measurement:
//   bench_load_memory --events 100000 --minutes 10 --idle-minutes 2 --checkpoint-ms 0
//   bench_load_memory [--burst-only|--query-only] [--events N] [--connections C] [--req-events N]
//                     [--minutes M] [--idle-minutes M] [--checkpoint-ms MS] [--binary PATH]
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay_real.hpp"
#include "platform/negentropy/client.hpp"
#include "support/held_memory.hpp"

namespace {

namespace asio = boost::asio;
namespace pn = platform::nostr;
using Clock = std::chrono::steady_clock;
using real_bench::RawClient;
using real_bench::Server;

// The defaults make a short run. main overwrites them from the command line, and burst and query
// each stay on unless the flag for the other half turns them off.
struct Options {
  std::size_t events = 20000;
  std::size_t connections = 40;  // of the burst
  std::size_t req_events = 100000;
  double minutes = 0.5, idle_minutes = 0.5;
  std::size_t checkpoint_ms = 2000;
  std::string binary = VESK_BINARY_PATH;
  bool burst = true, query = true;
};

// A figure of -1 means that no reading was to be had, so a difference printed against it says
// nothing.
double rss(pid_t pid) { return vesk::testing::rss_anon_mib(pid).value_or(-1); }

// vesk_heap_in_use_bytes in MiB; -1 from a server that does not show it.
double in_use_mib(unsigned short port) {
  // HTTP/1.0 lets the server end the answer by closing the connection, so the loop below reads
  // until an error, of which end of file is the normal one, and needs no Content-Length.
  try {
    asio::io_context ioc;
    asio::ip::tcp::socket s(ioc);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    const std::string req = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    asio::write(s, asio::buffer(req));
    std::string body;
    boost::system::error_code ec;
    for (char buf[8192];;) {
      const auto n = s.read_some(asio::buffer(buf), ec);
      body.append(buf, n);
      if (ec) break;
    }
    // The leading newline ties the name to the start of a line, so a comment line such as "# TYPE
    // vesk_heap_in_use_bytes gauge" does not match. The trailing space keeps out longer names.
    // std::stod stops at the end of the number, so the rest of the page does no harm: 52428800
    // gives 50.0.
    const std::string key = "\nvesk_heap_in_use_bytes ";
    const auto at = body.find(key);
    if (at == std::string::npos) return -1;
    return std::stod(body.substr(at + key.size())) / (1024.0 * 1024.0);
  } catch (const std::exception&) {
    // A refused connection or an unreadable number gives the same -1 as a missing metric, so a
    // caller cannot tell them apart.
    return -1;
  }
}

// The debug level for the ingester is there because run_burst reads the writer's batch figures out
// of the server's log. With checkpoint_ms at 0 neither test variable is set and the server keeps
// its own interval.
std::map<std::string, std::string> server_env(const Options& o) {
  std::map<std::string, std::string> env{{"VESK_LOG_LEVEL", "info,varnel::store::ingester=debug"}};
  if (o.checkpoint_ms) {
    env["VESK_TEST"] = "1";
    env["VESK_TEST_CHECKPOINT_MS"] = std::to_string(o.checkpoint_ms);
  }
  return env;
}

// Has to agree with server_env: at 0 the server is told nothing, so the 60000 here must equal its
// built-in interval, or the waits in run_burst no longer cover the checkpoints.
std::chrono::milliseconds checkpoint_interval(const Options& o) {
  return o.checkpoint_ms ? std::chrono::milliseconds(o.checkpoint_ms) : std::chrono::milliseconds(60000);
}

int run_burst(const Options& o) {
  // Signing and message building are done before the server starts, so their cost falls outside
  // the burst.
  const auto events = real_bench::signed_lists(o.events);
  const auto messages = real_bench::event_messages(events);
  vesk::testing::TempDir dir("bench-load-memory-burst");
  Server server;
  if (!server.start(o.binary, dir.path(), false, server_env(o))) {
    std::cerr << "the server did not start:\n" << server.output() << "\n";
    return 1;
  }
  const auto interval = checkpoint_interval(o);
  // Two intervals and a second, 5 s by default and 121 s with the real minute, so that the
  // baseline comes after a checkpoint and not from the middle of startup.
  std::this_thread::sleep_for(2 * interval + std::chrono::seconds(1));
  // RssAnon is read before the metrics request, so that serving the request cannot raise the
  // figure it stands beside. The other readings keep this order.
  const double rss0 = rss(server.pid()), use0 = in_use_mib(server.port());
  real_bench::Options ro;
  // At 60 events a connection, the default 20000 events need at least 334 connections, opened in
  // turn over the 40 slots.
  ro.connections = o.connections;
  ro.window = 58;
  ro.per_connection = 60;
  const auto f = real_bench::ingest(server, messages, ro);
  const double rss1 = rss(server.pid()), use1 = in_use_mib(server.port());
  // The checkpoint after the burst, and the quiet one after it.
  std::this_thread::sleep_for(3 * interval + std::chrono::seconds(1));
  const double rss2 = vesk::testing::resting_rss_anon_mib(server.pid(), interval).value_or(-1);
  const double use2 = in_use_mib(server.port());
  // Stopped before its output is parsed, so the log no longer grows while the writer's figures are
  // taken from it.
  server.stop();
  const auto writer = real_bench::writer_figures_from_log(server.output());
  std::cout << fmt::format("burst ({}): {} kind-10317 events over {} connections, 58 in flight each; accepted {} in "
                           "{:.1f} s ({:.0f} events/s); writer: {}, largest batch {}\n",
                           bench::load_average(), o.events, o.connections, f.accepted, f.secs, f.per_second, writer.text(), writer.largest);
  std::cout << fmt::format("  RssAnon MiB: before {:.1f}, after the burst {:.1f}, after the checkpoints {:.1f} "
                           "({:+.1f} against before)\n",
                           rss0, rss1, rss2, rss2 - rss0);
  if (use0 >= 0)
    std::cout << fmt::format("  in use MiB:  before {:.1f}, after the burst {:.1f}, after the checkpoints {:.1f} "
                             "({:+.1f} against before)\n",
                             use0, use1, use2, use2 - use0);
  else
    std::cout << "  in use: this server shows no vesk_heap_in_use_bytes\n";
  // A single event not accepted fails the run, since the memory figures would then belong to a
  // smaller burst.
  return f.accepted == o.events ? 0 : 1;
}

// The 11 REQ shapes, over the records of real_bench::synthetic.
std::vector<std::string> query_filters(const std::vector<pn::PublicKey>& authors, const std::vector<std::string>& ps,
                                       std::uint32_t stored) {
  // Reads up to authors[21] and ps[11], so callers must pass at least 22 authors and 12 values;
  // run_query passes 200 and 100.
  auto hex = [](const pn::PublicKey& k) { return k.hex(); };
  // With 100000 stored, mid is 1700050000 and the since/until shape covers 1700030000 to
  // 1700050000. Below 40000 stored, that window begins before 1700000000.
  const std::uint64_t mid = 1700000000 + stored / 2;
  // Doubled braces are fmt's escape for a literal brace. The shapes that do not go through
  // fmt::format must keep single ones.
  return {
      fmt::format(R"({{"authors":["{}"],"kinds":[1],"limit":500}})", hex(authors[3])),
      fmt::format(R"({{"#p":["{}"],"limit":500}})", ps[5]),
      R"({"kinds":[1],"limit":500})",
      fmt::format(R"({{"authors":["{}","{}","{}","{}","{}"],"limit":100}})", hex(authors[1]), hex(authors[2]),
                  hex(authors[4]), hex(authors[5]), hex(authors[6])),
      R"({"#t":["bench"],"limit":200})",
      fmt::format(R"({{"kinds":[7,1111],"since":{},"until":{},"limit":500}})", mid - 20000, mid),
      fmt::format(R"({{"authors":["{}"],"limit":50}})", hex(authors[9])),
      fmt::format(R"({{"#p":["{}"],"kinds":[1111],"limit":300}})", ps[11]),
      fmt::format(R"({{"kinds":[1],"until":{},"limit":100}})", mid),
      fmt::format(R"({{"authors":["{}","{}"],"kinds":[1,7],"limit":300}})", hex(authors[20]), hex(authors[21])),
      R"({"kinds":[7],"limit":20})",
  };
}

int run_query(const Options& o) {
  vesk::testing::TempDir dir("bench-load-memory-query");
  // The fixed seed repeats the same data in each run. Keys, values and store contents draw from
  // this one generator in turn, so changing the order of the calls changes the stored records.
  std::mt19937_64 r(7);
  const auto authors = real_bench::random_keys(r, 200);
  const auto ps = real_bench::random_hex_values(r, 100);
  {
    // The block closes the store and its runner before the server starts on the same directory.
    bench::Runner rt(2);
    varnel::store::VarnelBuilder b(dir.path() / "relay");
    b.process_nip09 = false;
    b.process_nip62 = false;
    auto opened = rt.run(varnel::store::Varnel::build(std::move(b)));
    if (!opened || !real_bench::fill_store(**opened, static_cast<std::uint32_t>(o.req_events), r, authors, ps))
      return 1;
  }
  const auto filters = query_filters(authors, ps, static_cast<std::uint32_t>(o.req_events));
  Server server;
  if (!server.start(o.binary, dir.path(), false, server_env(o))) {
    std::cerr << "the server did not start:\n" << server.output() << "\n";
    return 1;
  }
  const double rss0 = rss(server.pid());
  // Set before any client connects, so connecting counts as part of the load time.
  const auto load_until = Clock::now() + std::chrono::milliseconds(static_cast<long>(o.minutes * 60000));
  // Shared by coroutines that run on four threads, hence the atomics and the mutex.
  std::atomic<std::size_t> reqs{0}, negs{0}, failures{0};
  std::mutex mu;
  std::vector<double> latency;  // guarded by mu
  asio::io_context ioc;
  // The coroutines refer to this closure and to the locals it captures, so both must outlive them;
  // joining the threads below ensures that.
  auto req_loop = [&](std::size_t c) -> asio::awaitable<void> {
    RawClient ws(co_await asio::this_coro::executor);
    if (!co_await ws.open(server.port())) {
      ++failures;
      co_return;
    }
    std::vector<double> mine;
    // Starting at c spreads the connections over the shapes: connection 3 asks shapes 3 to 10,
    // then 0. The deadline is looked at between queries, so a last answer may arrive after it.
    for (std::size_t k = c; Clock::now() < load_until; ++k) {
      const std::string sub = "q" + std::to_string(k);
      const auto a = Clock::now();
      co_await ws.send("[\"REQ\",\"" + sub + "\"," + filters[k % filters.size()] + "]");
      std::size_t got = 0, bytes = 0;
      if (!co_await ws.read_answer(sub, got, bytes)) {
        ++failures;
        // Leaves the loop rather than the coroutine, so the latencies measured so far are still
        // merged. The connection is not opened again.
        break;
      }
      mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
      ++reqs;
      co_await ws.send("[\"CLOSE\",\"" + sub + "\"]");
    }
    ws.close();
    // Each connection gathers its own latencies and takes the mutex once, so no lock is held
    // across a co_await or inside a timed span.
    std::lock_guard lock(mu);
    latency.insert(latency.end(), mine.begin(), mine.end());
  };
  auto neg_loop = [&]() -> asio::awaitable<void> {
    RawClient ws(co_await asio::this_coro::executor);
    if (!co_await ws.open(server.port())) {
      ++failures;
      co_return;
    }
    while (Clock::now() < load_until) {
      // The client holds no items, so every kind-7 record the server offers is a difference to be
      // reconciled.
      platform::negentropy::Client client({});
      std::string msg = "[\"NEG-OPEN\",\"n\",{\"kinds\":[7]},\"" + client.initiate() + "\"]";
      for (;;) {
        co_await ws.send(msg);
        auto reply = co_await ws.next_text(false);
        const std::string prefix = "[\"NEG-MSG\",\"n\",\"";
        // Any other message, or none, counts as a failure and ends this connection's loop.
        if (!reply || !reply->starts_with(prefix)) {
          ++failures;
          co_return;
        }
        auto hex = reply->substr(prefix.size());
        hex = hex.substr(0, hex.find('"'));
        auto next = client.reconcile(hex);
        if (!next) {
          ++failures;
          co_return;
        }
        // An empty result means the reconciliation is done; otherwise it holds the next message to
        // send.
        if (!*next) break;
        msg = "[\"NEG-MSG\",\"n\",\"" + **next + "\"]";
      }
      co_await ws.send("[\"NEG-CLOSE\",\"n\"]");
      ++negs;
    }
    ws.close();
  };
  // Spawned before the threads start, because run() returns at once when the context has no work.
  for (std::size_t c = 0; c < 20; ++c) asio::co_spawn(ioc, req_loop(c), asio::detached);
  for (std::size_t c = 0; c < 5; ++c) asio::co_spawn(ioc, neg_loop(), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });
  const auto t0 = Clock::now();
  // Samples while more than a minute is left: a 10-minute load prints minutes 1 to 9 and leaves
  // the tenth to the final figure, and the default half minute prints none. Sleeping until t0 plus
  // m minutes keeps the samples from drifting.
  for (int m = 1; Clock::now() + std::chrono::seconds(60) < load_until; ++m) {
    std::this_thread::sleep_until(t0 + std::chrono::minutes(m));
    std::cout << fmt::format("  minute {}: RssAnon {:.1f} MiB\n", m, rss(server.pid()));
  }
  // After the join no coroutine is running, so latency can be read below without the mutex.
  for (auto& t : threads) t.join();
  // Measured rather than taken from o.minutes, so the rate accounts for answers that ran past the
  // deadline.
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double rss_end = rss(server.pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(o.idle_minutes * 60000)));
  const double rss_idle = vesk::testing::resting_rss_anon_mib(server.pid(), std::chrono::seconds(2)).value_or(-1);
  server.stop();
  std::cout << fmt::format("query load ({}): {} stored, 20 connections looping {} REQ shapes, 5 looping NIP-77 "
                           "sessions, {:.1f} min\n",
                           bench::load_average(), o.req_events, filters.size(), o.minutes);
  std::cout << fmt::format("  {} REQs ({:.0f}/s), REQ to EOSE p50 {:.2f} ms, p99 {:.2f} ms; {} NIP-77 sessions; "
                           "{} failures\n",
                           reqs.load(), reqs.load() / secs, real_bench::percentile(latency, 0.5),
                           real_bench::percentile(latency, 0.99), negs.load(), failures.load());
  std::cout << fmt::format("  RssAnon MiB: before {:.1f}, at the end of the load {:.1f}, after {:.1f} idle minutes "
                           "{:.1f}\n",
                           rss0, rss_end, o.idle_minutes, rss_idle);
  return failures.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering shows the minute lines as they come, even when the output goes to a pipe or a
  // file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string f = argv[i];
    // Advances i past the value, so the loop does not take it for an option. Gives an empty string
    // when the option is the last argument.
    auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (f == "--events") o.events = std::stoull(value());
    else if (f == "--req-events") o.req_events = std::stoull(value());
    else if (f == "--connections") o.connections = std::stoull(value());
    else if (f == "--minutes") o.minutes = std::stod(value());
    else if (f == "--idle-minutes") o.idle_minutes = std::stod(value());
    else if (f == "--checkpoint-ms") o.checkpoint_ms = std::stoull(value());
    else if (f == "--binary") o.binary = std::filesystem::absolute(value()).string();
    else if (f == "--burst-only") o.query = false;
    else if (f == "--query-only") o.burst = false;
    else {
      std::fprintf(stderr, "unknown option %s\n", f.c_str());
      return 2;
    }
  }
  // The codes are combined, so the query part still runs after a failed burst and either failure
  // shows in the exit code.
  int rc = 0;
  if (o.burst) rc |= run_burst(o);
  if (o.query) rc |= run_query(o);
  return rc;
}
