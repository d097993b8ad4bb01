#pragma once
// bench_relay_load --real: the real `vesk-quorl serve` over loopback
// WebSocket, with its LMDB store on this machine's disk.
//
// Ingest: C connection slots; each opens a connection, sends at most 60
// pre-signed kind-10317 events (the relay's fixed per-connection limit per
// minute) with at most W of them unanswered, reads every OK, closes, and
// opens the next. Printed: accepted events/s, OK latency p50/p99, the
// server's CPU, and, from the same run, the store's own save rate with
// C x W saves in flight (an in-process store on the same file system) as the
// reference the relay is compared against.
//
// REQ: a store of --req-events events is written directly, its own query
// time is measured for three filters (author+kind, #p, kinds; limit 500),
// then the server is started on it and each filter is sent as a REQ;
// printed: REQ-to-EOSE p50 against the store's p50, and the server's CPU
// per answer.
//
// Discussion (--discussion): the events of relay_discussion.hpp instead,
// each referencing an announcement or event already stored. From one run:
// their rate, OK latency, the server's CPU per event against one Schnorr
// verification measured here, the writer's batches; then kind-10317 lists on
// the same load and the store alone saving the discussion events, each in a
// fresh directory holding the same records. With --twice a second load as
// large follows the first into the same server: the rate with the first
// one stored against the rate before. --shape picks the discussion events
// (relay_discussion.hpp): the mixed load, replies to stored lists, or
// comments on repository announcements by their ids.
//
//   bench_relay_load --real [--connections C] [--window W] [--events N] [--rounds R]
//                           [--req-events N] [--req-dir DIR] [--prefill N] [--binary PATH] [--memory]
//                           [--discussion [--twice] [--shape mixed|lists|announcement]]
//   e.g. bench_relay_load --real --ingest-only --discussion --twice --events 100000 --connections 16
// --prefill N writes N records into the store before the ingest, to see how
// the rate holds as the store grows; the reference store gets as many.
// --rounds R runs the ingest R times, relay and store alone in turn, and
// prints the median relay/store: this disk's speed drifts between runs.
// --memory runs the server on its in-memory store (ingest only), to tell the
// LMDB store's share of the time from the rest; --env NAME=VALUE passes an
// option to the server. With VESK_BENCH_SHOW_LOG set, the server's log is
// printed, and for some connections when their OKs arrived.
#include <boost/asio.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay_discussion.hpp"
#include "bench/runner.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "tests/support/server_fixture.hpp"
#include "varnel/src/store/varnel.hpp"

namespace real_bench {

namespace asio = boost::asio;
namespace pn = platform::nostr;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Options {
  std::size_t connections = 32;
  std::size_t window = 60;
  std::size_t events = 12000;
  std::size_t per_connection = 60;
  std::size_t req_events = 100000;
  std::string binary = VESK_BINARY_PATH;
  std::size_t prefill = 0;  // events written into the store before the ingest
  bool memory = false;  // the server's in-memory store, to tell the store's share from the rest
  std::map<std::string, std::string> env;  // more of the server's options (--env NAME=VALUE)
  std::string req_dir;  // where the REQ bench keeps its filled stores between runs
  std::size_t rounds = 1;  // ingest rounds, relay and store alone in turn, for medians
  bool discussion = false;  // the discussion load (relay_discussion.hpp) instead of kind-10317 lists
  bool twice = false;       // with it, a second load as large into the same server
  discussion::Shape shape = discussion::Shape::Mixed;  // of the discussion events
};

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

// Bytes the process has handed to write calls so far.
inline double bytes_written_by(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  double value = 0;
  while (in >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

// User plus system CPU seconds of a process, or of one of its threads with
// the path of its task ("/proc/P/task/T").
inline double cpu_seconds_at(const std::string& proc_path) {
  std::ifstream f(proc_path + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline double cpu_seconds_of(pid_t pid) { return cpu_seconds_at("/proc/" + std::to_string(pid)); }

// CPU seconds of each thread of a process, by thread id.
inline std::map<std::string, double> thread_cpu_seconds(pid_t pid) {
  std::map<std::string, double> out;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec))
    out[t.path().filename().string()] = cpu_seconds_at(t.path().string());
  return out;
}

// The most CPU one thread used between two readings: under an ingest, the
// store's writer (the others share the events between them).
inline double busiest_thread_seconds(const std::map<std::string, double>& before,
                                     const std::map<std::string, double>& after) {
  double most = 0;
  for (const auto& [tid, secs] : after) {
    auto it = before.find(tid);
    most = std::max(most, secs - (it == before.end() ? 0.0 : it->second));
  }
  return most;
}

// The real server on loopback with its data in `dir`; its output goes to a
// file there, so a chatty log never fills a pipe.
class Server {
 public:
  bool start(const std::string& binary, const std::filesystem::path& dir, bool memory = false,
             const std::map<std::string, std::string>& more = {}) {
    std::map<std::string, std::string> env{
        {"VESK_DOMAIN", "localhost"},
        {"VESK_BIND_ADDRESS", "127.0.0.1:0"},
        {"VESK_GIT_DATA_PATH", (dir / "git").string()},
        {"VESK_RELAY_DATA_PATH", (dir / "relay").string()},
        {"VESK_USER_INDEX_RELAYS", ""},
        {"VESK_SYNC_PLUS_FALLBACK_RELAYS", ""},
        {"VESK_LOG_LEVEL", "info"},
        {"HOME", dir.string()},
    };
    if (memory) env["VESK_DATABASE_BACKEND"] = "memory";
    for (const auto& [k, v] : more) env[k] = v;
    const std::string needle = "Starting HTTP server on ";
    if (!child_.spawn(binary, {"serve"}, env, dir, {}, dir / "server.log")) return false;
    auto seen = [&](const std::string& out) {
      auto at = out.find(needle);
      return at != std::string::npos && out.find('\n', at) != std::string::npos;
    };
    if (!child_.wait_until(seen, std::chrono::seconds(60))) return false;
    auto rest = child_.output().substr(child_.output().find(needle) + needle.size());
    auto address = rest.substr(0, rest.find_first_of(" \n"));
    port_ = static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1)));
    return true;
  }
  int stop() {
    child_.signal(SIGTERM);
    return child_.wait();
  }
  unsigned short port() const { return port_; }
  pid_t pid() const { return child_.pid(); }
  const std::string& output() const { return child_.output(); }

 private:
  vesk::testing::ChildProcess child_;
  unsigned short port_ = 0;
};

struct IngestFigures {
  double per_second = 0, p50_ms = 0, p99_ms = 0, cpu = 0, secs = 0, client_cpu = 0, written = 0;
  double busiest_thread_cpu = 0;  // of the server: its store's writer
  std::size_t accepted = 0, answered = 0;
};

// The clients read the relay's frames themselves: a Beast read per message
// and a copy of each cost the driver about as much CPU as the relay spent on
// the answer, inside the measured time. Every byte is still received; each
// frame is classified by the first bytes of its payload only.
class RawClient {
 public:
  explicit RawClient(asio::any_io_executor ex) : socket_(ex) {}
  asio::any_io_executor executor() { return socket_.get_executor(); }

  asio::awaitable<bool> open(unsigned short port) {
    co_await socket_.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    socket_.set_option(tcp::no_delay(true));
    // A fixed key: its accept value is well known, and nothing here needs
    // the key to be secret.
    std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    co_await asio::async_write(socket_, asio::buffer(request), asio::use_awaitable);
    for (;;) {
      auto end = std::string_view(front(), end_ - begin_).find("\r\n\r\n");
      if (end != std::string_view::npos) {
        std::string_view head(front(), end);
        const bool ok = head.starts_with("HTTP/1.1 101") && head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") != head.npos;
        consume(end + 4);
        co_return ok;
      }
      auto n = co_await fill();
      if (n == 0) co_return false;
    }
  }

  // One masked text frame from the client, appended to `out`.
  static void append_frame(std::string& out, std::string_view text) {
    out.push_back(static_cast<char>(0x81));
    const std::size_t n = text.size();
    if (n < 126) {
      out.push_back(static_cast<char>(0x80 | n));
    } else {
      out.push_back(static_cast<char>(0x80 | 126));
      out.push_back(static_cast<char>((n >> 8) & 0xff));
      out.push_back(static_cast<char>(n & 0xff));
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    out.append(mask, 4);
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
  }

  asio::awaitable<void> send(std::string_view text) {
    std::string frame;
    append_frame(frame, text);
    co_await send_bytes(frame);
  }

  // Frames made beforehand, written as they are.
  asio::awaitable<void> send_bytes(std::string_view frames) {
    co_await asio::async_write(socket_, asio::buffer(frames.data(), frames.size()), asio::use_awaitable);
  }

  // The payload of the next text frame, valid until the next call; nothing
  // at a frame of another kind, a fragment or the connection's end. A ping
  // is answered when `answer_pings` (only where no other write may be under
  // way) and skipped otherwise.
  asio::awaitable<std::optional<std::string_view>> next_text(bool answer_pings, std::size_t* bytes = nullptr) {
    consume(std::exchange(taken_, 0));
    for (;;) {
      std::size_t header = 0, length = 0;
      while (!frame_at(header, length)) {
        auto n = co_await fill();
        if (n == 0) co_return std::nullopt;
      }
      const auto b0 = static_cast<unsigned char>(*front());
      std::string_view payload(front() + header, length);
      if (bytes) *bytes += header + length;
      if (b0 == 0x89) {  // ping: the pong keeps the connection
        std::string pong(payload);
        consume(header + length);
        if (answer_pings) co_await send_control(0x8a, pong);
        continue;
      }
      if (b0 != 0x81) co_return std::nullopt;
      taken_ = header + length;
      co_return payload;
    }
  }

  // A close frame (normal closure), then the end of the connection.
  asio::awaitable<void> close_normally() {
    boost::system::error_code ec;
    const char frame[] = {static_cast<char>(0x88), static_cast<char>(0x82), 0, 0, 0, 0, 0x03, static_cast<char>(0xe8)};
    co_await asio::async_write(socket_, asio::buffer(frame, sizeof frame), asio::redirect_error(asio::use_awaitable, ec));
    close();
  }

  // Reads frames up to the subscription's EOSE; counts its EVENT frames and
  // the bytes of every frame. False on anything else (a frame of another
  // kind or subscription, a fragment, the connection's end).
  asio::awaitable<bool> read_answer(std::string_view sub, std::size_t& events, std::size_t& bytes) {
    const std::string event = "[\"EVENT\",\"" + std::string(sub) + "\",";
    const std::string eose = "[\"EOSE\",\"" + std::string(sub) + "\"]";
    events = 0;
    bytes = 0;
    for (;;) {
      auto payload = co_await next_text(true, &bytes);
      if (!payload) co_return false;
      if (payload->starts_with(event)) {
        ++events;
        continue;
      }
      co_return *payload == eose;
    }
  }

  void close() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  // A whole unmasked frame at the front of the unread bytes.
  bool frame_at(std::size_t& header, std::size_t& length) const {
    const std::size_t have = end_ - begin_;
    if (have < 2) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(front());
    std::size_t n = p[1] & 0x7f;
    header = 2;
    if (n == 126) {
      if (have < 4) return false;
      n = (std::size_t{p[2]} << 8) | p[3];
      header = 4;
    } else if (n == 127) {
      if (have < 10) return false;
      n = 0;
      for (int i = 2; i < 10; ++i) n = (n << 8) | p[i];
      header = 10;
    }
    length = n;
    return have >= header + n;
  }
  const char* front() const { return buf_.data() + begin_; }
  asio::awaitable<std::size_t> fill() {
    // The unread tail (part of one frame) moves to the front before a read.
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buf_.size() - end_ < 64 * 1024) buf_.resize(buf_.size() * 2);
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) co_return 0;
    end_ += n;
    co_return n;
  }
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  asio::awaitable<void> send_control(char op, std::string_view payload) {
    std::string frame;
    frame.push_back(op);
    frame.push_back(static_cast<char>(0x80 | std::min<std::size_t>(payload.size(), 125)));
    frame.append("\0\0\0\0", 4);  // a zero mask leaves the payload as is
    frame.append(payload.substr(0, 125));
    co_await asio::async_write(socket_, asio::buffer(frame), asio::use_awaitable);
  }

  tcp::socket socket_;
  std::vector<char> buf_ = std::vector<char>(256 * 1024);
  std::size_t begin_ = 0, end_ = 0;  // the unread bytes of buf_
  std::size_t taken_ = 0;            // the frame next_text handed out last
};

// Every event's frame, made once beforehand: the driver then only writes
// bytes, so its own cost stays out of the relay's figures.
struct Frames {
  std::string bytes;
  std::vector<std::size_t> start;  // frame i is [start[i], start[i + 1])
  explicit Frames(const std::vector<std::string>& messages) {
    start.reserve(messages.size() + 1);
    for (const auto& m : messages) {
      start.push_back(bytes.size());
      RawClient::append_frame(bytes, m);
    }
    start.push_back(bytes.size());
  }
  std::string_view range(std::size_t first, std::size_t last) const {
    return std::string_view(bytes).substr(start[first], start[last] - start[first]);
  }
};

// One connection: its events with at most `window` unanswered. All the
// frames that fit in the window go out in one write.
inline asio::awaitable<void> publish_chunk(unsigned short port, const Frames* frames, std::size_t first,
                                           std::size_t last, std::size_t window, std::vector<double>* latency,
                                           std::atomic<std::size_t>* accepted, std::atomic<std::size_t>* answered) {
  auto c0 = Clock::now();
  RawClient s(co_await asio::this_coro::executor);
  if (!co_await s.open(port)) throw std::runtime_error("the WebSocket handshake failed");
  auto c1 = Clock::now();
  const std::size_t n = last - first;
  std::vector<Clock::time_point> sent_at(n);
  std::size_t sent = 0, got = 0;
  asio::steady_timer room(s.executor(), Clock::time_point::max());
  bool writer_done = false;
  asio::steady_timer finished(s.executor(), Clock::time_point::max());
  auto writer = [&]() -> asio::awaitable<void> {
    while (sent < n) {
      if (sent - got >= window) {
        room.expires_at(Clock::time_point::max());
        boost::system::error_code ec;
        co_await room.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      const std::size_t k = std::min(n - sent, window - (sent - got));
      const auto now = Clock::now();
      for (std::size_t i = sent; i < sent + k; ++i) sent_at[i] = now;
      const std::size_t from = sent;
      sent += k;
      co_await s.send_bytes(frames->range(first + from, first + from + k));
    }
    writer_done = true;
    finished.cancel();
  };
  asio::co_spawn(s.executor(), writer, asio::detached);
  while (got < n) {
    // No pong here: the writer may be writing.
    auto text = co_await s.next_text(false);
    if (!text) throw std::runtime_error("the connection ended before every OK");
    if (!text->starts_with("[\"OK\"")) continue;
    (*latency)[first + got] = std::chrono::duration<double, std::milli>(Clock::now() - sent_at[got]).count();
    if (got + 1 == n && std::getenv("VESK_BENCH_SHOW_LOG")) {
      static std::atomic<int> shown{0};
      if (shown++ % 20 == 0)
        std::cerr << fmt::format("connect {:.1f} ms; OK 1 {:.1f} ms, OK 10 {:.1f}, OK 30 {:.1f}, OK 60 {:.1f}; last send {:.1f} ms after the first\n",
                                 std::chrono::duration<double, std::milli>(c1 - c0).count(),
                                 (*latency)[first], (*latency)[first + std::min<std::size_t>(9, got)],
                                 (*latency)[first + std::min<std::size_t>(29, got)], (*latency)[first + got],
                                 std::chrono::duration<double, std::milli>(sent_at[got] - sent_at[0]).count());
    }
    ++got;
    answered->fetch_add(1);
    if (text->find("\",true,") != std::string_view::npos) accepted->fetch_add(1);
    room.cancel();
  }
  boost::system::error_code ec;
  // The writer refers to this frame until its last write has completed.
  if (!writer_done) co_await finished.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await s.close_normally();
}

inline IngestFigures ingest(const Server& server, const std::vector<std::string>& messages, const Options& o) {
  const Frames frames(messages);
  asio::io_context ioc;
  std::vector<double> latency(messages.size(), 0);
  std::atomic<std::size_t> accepted{0}, answered{0}, next{0};
  const double cpu0 = cpu_seconds_of(server.pid());
  const auto threads0 = thread_cpu_seconds(server.pid());
  const double own0 = cpu_seconds_of(::getpid());
  const double written0 = bytes_written_by(server.pid());
  auto t0 = Clock::now();
  auto slot = [&]() -> asio::awaitable<void> {
    for (;;) {
      std::size_t first = next.fetch_add(o.per_connection);
      if (first >= messages.size()) co_return;
      std::size_t last = std::min(messages.size(), first + o.per_connection);
      // Each connection on a strand of its own: its reader and writer share
      // the stream.
      auto strand = asio::make_strand(ioc);
      auto one = publish_chunk(server.port(), &frames, first, last, o.window, &latency, &accepted, &answered);
      co_await asio::co_spawn(strand, std::move(one), asio::use_awaitable);
    }
  };
  for (std::size_t c = 0; c < o.connections; ++c)
    asio::co_spawn(ioc, slot, [](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          std::cerr << "connection failed: " << x.what() << "\n";
        }
      }
    });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });
  for (auto& t : threads) t.join();
  IngestFigures f;
  f.secs = std::chrono::duration<double>(Clock::now() - t0).count();
  f.cpu = cpu_seconds_of(server.pid()) - cpu0;
  f.busiest_thread_cpu = busiest_thread_seconds(threads0, thread_cpu_seconds(server.pid()));
  f.client_cpu = cpu_seconds_of(::getpid()) - own0;
  f.written = bytes_written_by(server.pid()) - written0;
  f.accepted = accepted.load();
  f.answered = answered.load();
  f.per_second = f.accepted / f.secs;
  latency.resize(f.answered);
  f.p50_ms = percentile(latency, 0.5);
  f.p99_ms = percentile(latency, 0.99);
  return f;
}

// What the store's writer did: its batches and the time they took.
struct WriterFigures {
  std::uint64_t batches = 0, items = 0, largest = 0;
  double apply_ms = 0, commit_ms = 0;  // in all
  double cpu = 0;                      // the store alone: this process's CPU seconds while it saved
  std::string text() const {
    if (batches == 0) return "no batches seen";
    std::string out = fmt::format("{} batches of {:.1f} on average, apply {:.2f} ms + commit {:.2f} ms per batch",
                                  batches, static_cast<double>(items) / batches, apply_ms / batches,
                                  commit_ms / batches);
    if (cpu > 0 && items > 0) out += fmt::format("; CPU {:.0f} us per event", 1e6 * cpu / items);
    return out;
  }
};

// The server's writer, from its log (the writer's target at debug level):
// the batches after the first `skip` items, up to `take` items (a batch is
// counted where it starts). The log reaches its file a little late, so a
// load is told from the next by the items the writer has taken.
inline WriterFigures writer_figures_from_log(const std::string& log, std::uint64_t skip = 0,
                                             std::uint64_t take = UINT64_MAX) {
  WriterFigures f;
  std::uint64_t seen = 0;
  const std::string batch = "Processed batch of ";
  auto number_after = [&](std::size_t line, std::size_t end, const std::string& key) -> double {
    auto at = log.find(key, line);
    if (at == std::string::npos || at > end) return 0;
    return std::atof(log.c_str() + at + key.size());
  };
  for (std::size_t at = log.find(batch); at != std::string::npos; at = log.find(batch, at + 1)) {
    auto end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const auto items = static_cast<std::uint64_t>(std::atoll(log.c_str() + at + batch.size()));
    const bool counted = seen >= skip && seen - skip < take;
    seen += items;
    if (!counted) continue;
    ++f.batches;
    f.items += items;
    f.largest = std::max(f.largest, items);
    f.apply_ms += number_after(at, end, "apply_us=") / 1000.0;
    f.commit_ms += number_after(at, end, "commit_us=") / 1000.0;
  }
  return f;
}

// The store alone: `in_flight` producers, one save each in flight.
inline double store_save_rate(const std::filesystem::path& dir, const std::vector<pn::Event>& events,
                              std::size_t in_flight, WriterFigures* writer = nullptr) {
  bench::Runner rt(std::max(2u, platform::async::usable_cpus()));
  varnel::store::VarnelBuilder b(dir);
  b.process_nip09 = false;
  b.process_nip62 = false;
  auto opened = rt.run(varnel::store::Varnel::build(std::move(b)));
  if (!opened) return 0;
  auto db = *opened;
  std::atomic<std::size_t> next{0}, ok{0};
  auto t0 = Clock::now();
  const double cpu0 = cpu_seconds_of(::getpid());
  auto producer = [&]() -> asio::awaitable<void> {
    for (;;) {
      std::size_t n = next.fetch_add(1);
      if (n >= events.size()) co_return;
      auto r = co_await db->save_event(events[n]);
      if (r && r->is_success()) ok.fetch_add(1);
    }
  };
  std::vector<std::future<void>> running;
  for (std::size_t p = 0; p < in_flight; ++p) running.push_back(asio::co_spawn(rt.context(), producer(), asio::use_future));
  for (auto& f : running) f.get();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (writer) {
    writer->cpu = cpu_seconds_of(::getpid()) - cpu0;
    const auto& st = db->writer_stats();
    writer->batches = st.batches.load();
    writer->items = st.items.load();
    writer->apply_ms = st.apply_ns.load() / 1e6;
    writer->commit_ms = st.commit_ns.load() / 1e6;
  }
  db.reset();
  return ok.load() / secs;
}

inline std::vector<pn::Event> signed_lists(std::size_t n) {
  std::vector<pn::Event> out(n);
  std::vector<std::thread> signers;
  const unsigned threads = std::max(1u, platform::async::usable_cpus() / 2);
  for (unsigned t = 0; t < threads; ++t)
    signers.emplace_back([&, t] {
      for (std::size_t i = t; i < n; i += threads) {
        auto keys = pn::Keys::generate();
        out[i] = *pn::EventBuilder(10317, "")
                      .tag({"r", "ws://127.0.0.1:1/relay-" + std::to_string(i % 7)})
                      .created_at(1700000000 + i)
                      .sign(keys);
      }
    });
  for (auto& t : signers) t.join();
  return out;
}

// Synthetic records for the REQ bench: 200 authors, three kinds, a `p` tag
// from 100 values. Ids and signatures are random: a REQ never checks them.
inline pn::Event synthetic(std::mt19937_64& r, std::uint32_t n, const std::vector<pn::PublicKey>& authors,
                           const std::vector<std::string>& ps) {
  static const std::uint16_t kinds[] = {1, 7, 1111};
  pn::Event e;
  for (auto& b : e.id.bytes) b = static_cast<std::uint8_t>(r());
  e.pubkey = authors[r() % authors.size()];
  e.created_at = 1700000000 + n;
  e.kind = kinds[r() % 3];
  e.tags = {{"p", ps[r() % ps.size()]}, {"t", "bench"}};
  e.content = fmt::format("a note of the REQ bench, number {}, with some text in it to look like a real one", n);
  for (auto& b : e.sig.bytes) b = static_cast<std::uint8_t>(r());
  return e;
}

// Writes `n` synthetic records straight into an open store, in large
// transactions: a store of a given size without a server's ingest time.
inline bool fill_store(varnel::store::Varnel& db, std::uint32_t n, std::mt19937_64& r,
                       const std::vector<pn::PublicKey>& authors, const std::vector<std::string>& ps) {
  const auto& engine = db.engine();
  flatbuffers::FlatBufferBuilder fbb(4096);
  constexpr std::uint32_t kPerTxn = 50000;
  for (std::uint32_t done = 0; done < n;) {
    auto txn = varnel::store::lmdb::Txn::begin(engine.raw_env(), false);
    if (!txn) return false;
    for (std::uint32_t i = 0; i < kPerTxn && done < n; ++i, ++done) {
      auto s = engine.save_event_with_txn(txn->get(), fbb, synthetic(r, done, authors, ps));
      if (!s) return false;
    }
    if (!txn->commit()) return false;
  }
  return true;
}

inline std::vector<pn::PublicKey> random_keys(std::mt19937_64& r, int n) {
  std::vector<pn::PublicKey> out;
  for (int i = 0; i < n; ++i) {
    pn::PublicKey k;
    for (auto& b : k.bytes) b = static_cast<std::uint8_t>(r());
    out.push_back(k);
  }
  return out;
}

inline std::vector<std::string> random_hex_values(std::mt19937_64& r, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    std::string h;
    for (int j = 0; j < 32; ++j) h += fmt::format("{:02x}", static_cast<unsigned>(r() & 0xff));
    out.push_back(h);
  }
  return out;
}

// Writes --prefill N records into the store at `path` (nothing without it),
// the same records for the server's store and the reference store.
inline bool prefill_store(const Options& o, const std::filesystem::path& path) {
  if (o.prefill == 0) return true;
  std::mt19937_64 r(11);
  const auto authors = random_keys(r, 200);
  const auto ps = random_hex_values(r, 100);
  bench::Runner rt(2);
  varnel::store::VarnelBuilder b(path);
  b.process_nip09 = false;
  b.process_nip62 = false;
  auto opened = rt.run(varnel::store::Varnel::build(std::move(b)));
  return opened && fill_store(**opened, static_cast<std::uint32_t>(o.prefill), r, authors, ps);
}

// One ingest round in a fresh directory: the relay, then the store alone
// at the same store size. Returns relay/store, or nothing on a failure.
inline std::optional<double> ingest_round(const Options& o, const std::vector<pn::Event>& events,
                                          const std::vector<std::string>& messages) {
  vesk::testing::TempDir dir("bench-relay-real");
  // The reference store holds as many records as the server's, so that both
  // rates are taken at the same store size.
  auto prefill = [&](const std::filesystem::path& path) { return prefill_store(o, path); };
  if (!prefill(dir.path() / "relay")) return std::nullopt;
  Server server;
  // The writer's batches, for the comparison with the store alone.
  auto env = o.env;
  if (!env.contains("VESK_LOG_LEVEL")) env["VESK_LOG_LEVEL"] = "info,varnel::store::ingester=debug";
  if (!server.start(o.binary, dir.path(), o.memory, env)) {
    std::cerr << "the server did not start:\n" << server.output() << "\n";
    return std::nullopt;
  }
  auto f = ingest(server, messages, o);
  server.stop();
  if (std::getenv("VESK_BENCH_SHOW_LOG")) std::cerr << server.output();
  const std::size_t in_flight = o.connections * std::min(o.window, o.per_connection);
  if (!prefill(dir.path() / "reference")) return std::nullopt;
  WriterFigures reference_writer;
  const double store = store_save_rate(dir.path() / "reference", events, in_flight, &reference_writer);
  const WriterFigures relay_writer = writer_figures_from_log(server.output());
  std::cout << fmt::format("relay ingest, real server ({}), {} connection slots x {} in flight, {} events per "
                           "connection, {} events stored before\n",
                           bench::load_average(), o.connections, o.window, o.per_connection, o.prefill);
  std::cout << fmt::format("  accepted {} of {} answered ({} sent) in {:.2f} s: {:.0f} events/s\n", f.accepted,
                           f.answered, messages.size(), f.secs, f.per_second);
  std::cout << fmt::format("  OK latency p50 {:.1f} ms, p99 {:.1f} ms; server CPU {:.2f} core-s, {:.0f} us per event; "
                           "this driver's CPU {:.2f} core-s\n",
                           f.p50_ms, f.p99_ms, f.cpu, f.accepted ? 1e6 * f.cpu / f.accepted : 0.0, f.client_cpu);
  std::cout << fmt::format("  the server wrote {:.1f} KiB per accepted event (store pages and log)\n",
                           f.accepted ? f.written / 1024.0 / f.accepted : 0.0);
  std::cout << fmt::format("  store alone, {} saves in flight, {} records stored before (reference): {:.0f} "
                           "events/s; relay/store {:.2f} (goal >= 0.90)\n",
                           in_flight, o.prefill, store, store > 0 ? f.per_second / store : 0.0);
  std::cout << fmt::format("  writer, relay: {}\n  writer, store alone: {}\n", relay_writer.text(),
                           reference_writer.text());
  std::cout.flush();
  if (f.accepted != messages.size() || store <= 0) return std::nullopt;
  return f.per_second / store;
}

// Writes `events` straight into the store at `path`, in one transaction.
inline bool store_events(const std::filesystem::path& path, const std::vector<pn::Event>& events) {
  bench::Runner rt(2);
  varnel::store::VarnelBuilder b(path);
  b.process_nip09 = false;
  b.process_nip62 = false;
  auto opened = rt.run(varnel::store::Varnel::build(std::move(b)));
  if (!opened) return false;
  const auto& engine = (*opened)->engine();
  flatbuffers::FlatBufferBuilder fbb(4096);
  auto txn = varnel::store::lmdb::Txn::begin(engine.raw_env(), false);
  if (!txn) return false;
  for (const auto& e : events)
    if (!engine.save_event_with_txn(txn->get(), fbb, e)) return false;
  return static_cast<bool>(txn->commit());
}

inline std::vector<std::string> event_messages(const std::vector<pn::Event>& events) {
  std::vector<std::string> messages;
  messages.reserve(events.size());
  for (const auto& e : events) messages.push_back("[\"EVENT\"," + e.to_json() + "]");
  return messages;
}

// The ratios of one discussion round, each against its reference.
struct DiscussionRatios {
  double to_store = 0, to_lists = 0, cpu_discussion = 0, cpu_lists = 0, grown = 0;
};

inline void print_ingest(const std::string& what, const IngestFigures& f, std::size_t sent, double verify_us,
                         const WriterFigures& writer) {
  const double per_event = f.accepted ? 1e6 * f.cpu / f.accepted : 0.0;
  std::cout << fmt::format("  {}: accepted {} of {} answered ({} sent) in {:.2f} s: {:.0f} events/s; one "
                           "verification {:.1f} us around it\n",
                           what, f.accepted, f.answered, sent, f.secs, f.per_second, verify_us);
  std::cout << fmt::format("    OK latency p50 {:.1f} ms, p99 {:.1f} ms; server CPU {:.2f} core-s, {:.0f} us per event "
                           "= {:.2f} verifications (goal <= 3), {:.0f} us of it on the busiest thread (the "
                           "store's writer); this driver's CPU {:.2f} core-s\n",
                           f.p50_ms, f.p99_ms, f.cpu, per_event, per_event / verify_us,
                           f.accepted ? 1e6 * f.busiest_thread_cpu / f.accepted : 0.0, f.client_cpu);
  std::cout << fmt::format("    writer: {}\n", writer.text());
}

// One discussion round, each part in a fresh directory holding the same
// records before: the discussion load (and with --twice a second one into
// the same server), kind-10317 lists on the same load, and the store alone
// saving the discussion events with as many in flight.
inline std::optional<DiscussionRatios> discussion_round(const Options& o, const discussion::Load& load,
                                                        const std::vector<std::string>& first,
                                                        const std::vector<std::string>& second,
                                                        const std::vector<pn::Event>& list_events,
                                                        const std::vector<std::string>& lists) {
  // This machine's speed drifts (it is shared): each load is compared with a
  // verification measured just before and just after it.
  auto verified_ingest = [&](const Server& server, const std::vector<std::string>& messages, double& verify_us) {
    const double before = schnorr_verify_us(load.first);
    auto f = ingest(server, messages, o);
    verify_us = (before + schnorr_verify_us(load.first)) / 2;
    return f;
  };
  double verify_us = 0, verify_again_us = 0, verify_lists_us = 0;
  auto prefill = [&](const std::filesystem::path& path) {
    return prefill_store(o, path) && store_events(path, load.stored);
  };
  auto env = o.env;
  if (!env.contains("VESK_LOG_LEVEL")) env["VESK_LOG_LEVEL"] = "info,varnel::store::ingester=debug";
  std::cout << fmt::format("discussion ingest ({}), real server ({}), {} connection slots x {} in flight, {} events "
                           "per connection, {} records and {} references stored before\n",
                           discussion::shape_name(o.shape), bench::load_average(), o.connections, o.window,
                           o.per_connection, o.prefill, load.stored.size());
  // A server on a fresh store holding the references.
  auto started = [&](Server& server, const std::filesystem::path& dir) {
    if (!prefill(dir / "relay")) return false;
    if (server.start(o.binary, dir, o.memory, env)) return true;
    std::cerr << "the server did not start:\n" << server.output() << "\n";
    return false;
  };
  DiscussionRatios ratios;
  IngestFigures d1, d2, l;
  {
    vesk::testing::TempDir dir("bench-relay-discussion");
    Server server;
    if (!started(server, dir.path())) return std::nullopt;
    d1 = verified_ingest(server, first, verify_us);
    if (!second.empty()) d2 = verified_ingest(server, second, verify_again_us);
    server.stop();
    if (std::getenv("VESK_BENCH_SHOW_LOG")) std::cerr << server.output();
    print_ingest("discussion", d1, first.size(), verify_us, writer_figures_from_log(server.output(), 0, d1.accepted));
    if (!second.empty()) {
      print_ingest(fmt::format("discussion again, {} more stored", first.size()), d2, second.size(), verify_again_us,
                   writer_figures_from_log(server.output(), d1.accepted));
      ratios.grown = d1.per_second > 0 ? d2.per_second / d1.per_second : 0;
      std::cout << fmt::format("    rate with the first load stored / rate before {:.2f} (goal >= 0.80)\n", ratios.grown);
    }
  }
  {
    vesk::testing::TempDir dir("bench-relay-lists");
    Server server;
    if (!started(server, dir.path())) return std::nullopt;
    l = verified_ingest(server, lists, verify_lists_us);
    server.stop();
    print_ingest("kind-10317 lists, same load", l, lists.size(), verify_lists_us,
                 writer_figures_from_log(server.output()));
  }
  const std::size_t in_flight = o.connections * std::min(o.window, o.per_connection);
  WriterFigures store_writer, store_again_writer;
  double store = 0, store_again = 0;
  {
    vesk::testing::TempDir dir("bench-relay-discussion-store");
    if (!prefill(dir.path() / "reference")) return std::nullopt;
    store = store_save_rate(dir.path() / "reference", load.first, in_flight, &store_writer);
    if (!load.second.empty())
      store_again = store_save_rate(dir.path() / "reference", load.second, in_flight, &store_again_writer);
  }
  // What the store allows the lists, for the discussion/lists figure: the
  // store's work differs by event.
  WriterFigures store_lists_writer;
  double store_lists = 0;
  {
    vesk::testing::TempDir dir("bench-relay-lists-store");
    if (!prefill(dir.path() / "reference")) return std::nullopt;
    store_lists = store_save_rate(dir.path() / "reference", list_events, in_flight, &store_lists_writer);
  }
  ratios.to_store = store > 0 ? d1.per_second / store : 0;
  ratios.to_lists = l.per_second > 0 ? d1.per_second / l.per_second : 0;
  ratios.cpu_discussion = d1.accepted ? 1e6 * d1.cpu / d1.accepted / verify_us : 0;
  ratios.cpu_lists = l.accepted ? 1e6 * l.cpu / l.accepted / verify_lists_us : 0;
  std::cout << fmt::format("  store alone, the discussion events, {} saves in flight (reference): {:.0f} events/s\n",
                           in_flight, store);
  std::cout << fmt::format("    writer: {}\n", store_writer.text());
  if (!load.second.empty()) {
    std::cout << fmt::format("  store alone, the second load into the same store: {:.0f} events/s, {:.2f} of the rate "
                             "before\n", store_again, store > 0 ? store_again / store : 0.0);
    std::cout << fmt::format("    writer: {}\n", store_again_writer.text());
  }
  std::cout << fmt::format("  store alone, the lists, as many in flight: {:.0f} events/s; discussion/lists in the store "
                           "alone {:.2f}\n    writer: {}\n",
                           store_lists, store_lists > 0 ? store / store_lists : 0.0, store_lists_writer.text());
  std::cout << fmt::format("  discussion/store {:.2f} (goal >= 0.90); discussion/lists {:.2f} (goal >= 0.90)\n",
                           ratios.to_store, ratios.to_lists);
  std::cout.flush();
  if (d1.accepted != first.size() || d2.accepted != second.size() || l.accepted != lists.size() || store <= 0)
    return std::nullopt;
  return ratios;
}

inline int run_discussion(const Options& o) {
  const auto load = discussion::make_load(o.events, o.twice, o.shape);
  const auto first = event_messages(load.first);
  const auto second = event_messages(load.second);
  const auto list_events = signed_lists(o.events);
  const auto lists = event_messages(list_events);
  std::vector<DiscussionRatios> rounds;
  for (std::size_t round = 0; round < std::max<std::size_t>(1, o.rounds); ++round) {
    auto r = discussion_round(o, load, first, second, list_events, lists);
    if (!r) return 1;
    rounds.push_back(*r);
  }
  if (rounds.size() > 1) {
    auto median = [&](double DiscussionRatios::*field) {
      std::vector<double> v;
      for (const auto& r : rounds) v.push_back(r.*field);
      return percentile(v, 0.5);
    };
    std::cout << fmt::format("medians over {} rounds: discussion/store {:.2f}, discussion/lists {:.2f}, CPU per event "
                             "in verifications: discussion {:.2f}, lists {:.2f}",
                             rounds.size(), median(&DiscussionRatios::to_store), median(&DiscussionRatios::to_lists),
                             median(&DiscussionRatios::cpu_discussion), median(&DiscussionRatios::cpu_lists));
    if (o.twice) std::cout << fmt::format(", grown/empty {:.2f}", median(&DiscussionRatios::grown));
    std::cout << "\n";
  }
  return 0;
}

inline int run_ingest(const Options& o) {
  if (o.discussion) return run_discussion(o);
  auto events = signed_lists(o.events);
  std::vector<std::string> messages;
  messages.reserve(events.size());
  for (const auto& e : events) messages.push_back("[\"EVENT\"," + e.to_json() + "]");
  // The disk's speed drifts from run to run; rounds in turn, each against
  // its own reference, give a ratio that drifts less.
  std::vector<double> ratios;
  for (std::size_t round = 0; round < std::max<std::size_t>(1, o.rounds); ++round) {
    auto r = ingest_round(o, events, messages);
    if (!r) return 1;
    ratios.push_back(*r);
  }
  if (ratios.size() > 1) {
    std::sort(ratios.begin(), ratios.end());
    std::cout << fmt::format("relay/store over {} rounds: median {:.2f}, lowest {:.2f}, highest {:.2f} (goal >= 0.90)\n",
                             ratios.size(), percentile(ratios, 0.5), ratios.front(), ratios.back());
  }
  return 0;
}


inline int run_req(const Options& o) {
  // With --req-dir, the filled store is kept there (one per size) and used
  // again by later runs: filling 10^6 records takes minutes.
  std::optional<vesk::testing::TempDir> temp;
  std::filesystem::path base;
  if (o.req_dir.empty()) {
    temp.emplace("bench-relay-req");
    base = temp->path();
  } else {
    base = std::filesystem::path(o.req_dir) / ("req-" + std::to_string(o.req_events));
    std::filesystem::create_directories(base);
  }
  const auto filled_mark = base / "filled";
  const bool reuse = !o.req_dir.empty() && std::filesystem::exists(filled_mark);
  std::mt19937_64 r(7);
  const auto authors = random_keys(r, 200);
  const auto ps = random_hex_values(r, 100);
  std::vector<std::pair<std::string, pn::Filter>> filters;
  {
    pn::Filter ak;
    ak.add_author(authors[3]).add_kind(1);
    ak.limit = 500;
    pn::Filter p;
    p.add_tag('p', ps[5]);
    p.limit = 500;
    pn::Filter k;
    k.add_kind(1);
    k.limit = 500;
    filters = {{"author+kind", ak}, {"#p", p}, {"kinds", k}};
    // VESK_BENCH_REQ_FILTER=NAME runs that filter alone (to profile it).
    if (const char* only = std::getenv("VESK_BENCH_REQ_FILTER"))
      std::erase_if(filters, [&](const auto& f) { return f.first != only; });
  }
  std::vector<double> store_ms(filters.size()), encoded_ms(filters.size());
  std::vector<std::size_t> results(filters.size());
  {
    bench::Runner rt(4);
    varnel::store::VarnelBuilder b(base / "relay");
    b.process_nip09 = false;
    b.process_nip62 = false;
    auto opened = rt.run(varnel::store::Varnel::build(std::move(b)));
    if (!opened) return 1;
    auto db = *opened;
    if (!reuse) {
      if (!fill_store(*db, static_cast<std::uint32_t>(o.req_events), r, authors, ps)) return 1;
      if (!o.req_dir.empty()) std::ofstream(filled_mark) << o.req_events << "\n";
    }
    for (std::size_t i = 0; i < filters.size(); ++i) {
      std::vector<double> t;
      for (int k = 0; k < 30; ++k) {
        auto a = Clock::now();
        auto q = rt.run(db->query(filters[i].second));
        t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
        if (q) results[i] = q->size();
      }
      store_ms[i] = percentile(t, 0.5);
      // The same query as the relay runs it, each match written out as its
      // EVENT message: the store's share of an answer.
      std::vector<double> te;
      const std::string prefix = "[\"EVENT\",\"q0\",";
      for (int k = 0; k < 30; ++k) {
        corvex::EncodedEvents out;
        const pn::Filter f = filters[i].second;
        auto a = Clock::now();
        auto q = rt.run(db->query_encoded(f, prefix, out));
        te.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
        (void)q;
      }
      encoded_ms[i] = percentile(te, 0.5);
    }
  }
  Server server;
  if (!server.start(o.binary, base)) {
    std::cerr << "the server did not start:\n" << server.output() << "\n";
    return 1;
  }
  std::cout << fmt::format("relay REQ, real server ({}), {} stored events{}, limit 500\n", bench::load_average(),
                           o.req_events, reuse ? " (store kept from an earlier run)" : "");
  asio::io_context ioc;
  bool honest = true;
  auto task = [&]() -> asio::awaitable<void> {
    RawClient ws(ioc.get_executor());
    auto opened = co_await ws.open(server.port());
    if (!opened) {
      std::cerr << "the WebSocket handshake failed\n";
      honest = false;
      co_return;
    }
    for (std::size_t i = 0; i < filters.size(); ++i) {
      std::vector<double> t;
      std::size_t got = 0, bytes = 0;
      const int kRounds = std::getenv("VESK_BENCH_REQ_ROUNDS") ? std::atoi(std::getenv("VESK_BENCH_REQ_ROUNDS")) : 40;
      const double cpu0 = cpu_seconds_of(server.pid());
      const double own0 = cpu_seconds_of(::getpid());
      for (int k = 0; k < kRounds; ++k) {
        const std::string sub = "q" + std::to_string(k);
        std::string req = "[\"REQ\",\"" + sub + "\"," + filters[i].second.to_json() + "]";
        auto a = Clock::now();
        co_await ws.send(req);
        auto answered = co_await ws.read_answer(sub, got, bytes);
        t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
        // Every stored match arrived, and nothing but them and the EOSE.
        if (!answered || got != results[i]) {
          std::cerr << fmt::format("{}: answer {} ended {} after {} events of {}\n", filters[i].first, k,
                                   answered ? "with its EOSE" : "without an EOSE", got, results[i]);
          honest = false;
          co_return;
        }
        std::string close = "[\"CLOSE\",\"" + sub + "\"]";
        co_await ws.send(close);
      }
      const double cpu = cpu_seconds_of(server.pid()) - cpu0;
      const double own = cpu_seconds_of(::getpid()) - own0;
      const double p50 = percentile(t, 0.5);
      std::cout << fmt::format("  {:<12} {:>4} results: REQ to EOSE p50 {:.2f} ms, p99 {:.2f} ms; store query p50 "
                               "{:.2f} ms ({} results); ratio {:.2f} (goal <= 3); server CPU {:.2f} ms per answer "
                               "(goal < 5); this driver's CPU {:.2f} ms per answer ({:.0f} KiB); store query written as "
                               "messages p50 {:.2f} ms\n",
                               filters[i].first, got, p50, percentile(t, 0.99), store_ms[i], results[i],
                               store_ms[i] > 0 ? p50 / store_ms[i] : 0.0, 1000.0 * cpu / kRounds,
                               1000.0 * own / kRounds, bytes / 1024.0, encoded_ms[i]);
    }
    ws.close();
  };
  asio::co_spawn(ioc, task, [&](std::exception_ptr e) {
    if (e) {
      std::cerr << "REQ client failed\n";
      honest = false;
    }
  });
  ioc.run();
  server.stop();
  return honest ? 0 : 1;
}

inline int main_real(int argc, char** argv) {
  Options o;
  bool ingest_only = false, req_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string f = argv[i];
    auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (f == "--connections") o.connections = std::stoull(value());
    else if (f == "--window") o.window = std::stoull(value());
    else if (f == "--events") o.events = std::stoull(value());
    else if (f == "--req-events") o.req_events = std::stoull(value());
    else if (f == "--prefill") o.prefill = std::stoull(value());
    else if (f == "--rounds") o.rounds = std::stoull(value());
    else if (f == "--binary") o.binary = std::filesystem::absolute(value()).string();  // the server runs elsewhere
    else if (f == "--ingest-only") ingest_only = true;
    else if (f == "--discussion") o.discussion = true;
    else if (f == "--twice") o.twice = true;
    else if (f == "--shape") {
      auto name = value();
      auto shape = discussion::shape_named(name);
      if (!shape) {
        std::cerr << "--shape: mixed, lists or announcement, not '" << name << "'\n";
        return 2;
      }
      o.shape = *shape;
    }
    else if (f == "--memory") o.memory = true;
    else if (f == "--env") {
      auto kv = value();
      if (auto eq = kv.find('='); eq != std::string::npos) o.env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    else if (f == "--req-only") req_only = true;
    else if (f == "--req-dir") o.req_dir = std::filesystem::absolute(value()).string();
  }
  int rc = 0;
  if (!req_only) rc = run_ingest(o);
  if (rc == 0 && !ingest_only) rc = run_req(o);
  return rc;
}

}  // namespace real_bench
