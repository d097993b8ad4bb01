#pragma once
// Shared pieces of the pool's tests: a runtime per test, a small stored-events
// relay script for the test server, and notification helpers.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/message.hpp"
#include "platform/pool/client.hpp"
#include "support/co_assert.hpp"
#include "test_server.hpp"

namespace pool_test {

namespace pp = platform::pool;
namespace pn = platform::nostr;
using namespace std::chrono_literals;

// POOL_TEST_LOG=1 prints the pool's log lines while debugging a test.
struct StderrSink : platform::log::Sink {
  bool enabled(platform::log::Level, std::string_view) const override { return true; }
  void write(platform::log::Level level, std::string_view target, std::string_view message,
             std::span<const platform::log::Field> fields) override {
    std::string line = std::string(platform::log::level_name(level)) + " " + std::string(target) + " " + std::string(message);
    for (auto& f : fields) line += " " + f.name + "=" + f.value;
    std::fprintf(stderr, "%s\n", line.c_str());
  }
};

inline void run_async(std::function<asio::awaitable<void>(asio::any_io_executor)> body) {
  if (std::getenv("POOL_TEST_LOG")) platform::log::install(std::make_shared<StderrSink>());
  platform::async::Runtime rt(4);
  auto ex = rt.executor();
  rt.block_on([&]() -> asio::awaitable<void> { co_await body(ex); }());
}

inline pn::Event make_event(const pn::Keys& keys, pn::Timestamp t, std::string content, pn::Kind kind = 1) {
  return *pn::EventBuilder(kind, std::move(content)).created_at(t).sign(keys);
}

// Braced lists inside coroutine bodies trip g++ 12 ("array used as
// initializer"), so tests build their vectors through these.
inline std::vector<pn::Filter> kinds(pn::Kind k) {
  pn::Filter f;
  f.add_kind(k);
  return std::vector<pn::Filter>(1, f);
}
inline std::vector<std::string> urls(std::string u) { return std::vector<std::string>(1, std::move(u)); }
template <class... E>
std::vector<pn::Event> events_of(E... e) {
  std::vector<pn::Event> out;
  (out.push_back(std::move(e)), ...);
  return out;
}
// Error texts are matched without regard to case; words are given in lower case.
inline std::string lower_case(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}
inline bool has_word(const std::string& text, std::string_view w) {
  return lower_case(text).find(w) != std::string::npos;
}
template <class... W>
bool lacks_words(const std::string& text, W... words) {
  const std::string lower = lower_case(text);
  return ((lower.find(words) == std::string::npos) && ...);
}

inline asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(tuple_awaitable);
}

// A relay script: answers REQ with its stored events and EOSE, EVENT with OK
// (refusing events whose content is "refuse"), and records every message.
struct StubRelay {
  std::mutex mu;
  std::vector<pn::Event> stored;      // guarded by mu
  std::vector<std::string> received;  // guarded by mu

  std::vector<std::string> messages() {
    std::lock_guard lk(mu);
    return received;
  }
  int count(std::string_view prefix) {
    std::lock_guard lk(mu);
    int n = 0;
    for (auto& m : received)
      if (m.rfind(prefix, 0) == 0) ++n;
    return n;
  }

  TestServer::Handler handler() {
    return [this](std::shared_ptr<ServerConn> c) -> asio::awaitable<void> {
      for (;;) {
        auto text = co_await c->read();
        if (!text) co_return;
        {
          std::lock_guard lk(mu);
          received.push_back(*text);
        }
        auto msg = pn::parse_client_message(*text);
        if (!msg) continue;
        if (auto* req = std::get_if<pn::ClientReq>(&*msg)) {
          std::vector<pn::Event> events;
          {
            std::lock_guard lk(mu);
            events = stored;
          }
          for (auto& e : events) {
            bool match = false;
            for (auto& f : req->filters) match = match || f.match(e);
            if (match) co_await c->write(pn::relay_event(req->subscription_id, e));
          }
          co_await c->write(pn::relay_eose(req->subscription_id));
        } else if (auto* ev = std::get_if<pn::ClientEvent>(&*msg)) {
          const bool refuse = ev->event.content == "refuse";
          if (!refuse) {
            std::lock_guard lk(mu);
            stored.push_back(ev->event);
          }
          co_await c->write(pn::relay_ok(ev->event.id, !refuse, refuse ? "blocked: not here" : ""));
        }
      }
    };
  }
};

// Reads notifications until one satisfies `pred` (returned) or the deadline.
inline asio::awaitable<std::optional<pp::Notification>> wait_for(
    pp::NotificationStream& stream, std::function<bool(const pp::Notification&)> pred,
    std::chrono::milliseconds within = 3000ms) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    auto n = co_await stream.next_until(deadline);
    if (!n || !*n) co_return std::nullopt;
    if (pred(**n)) co_return std::move(**n);
  }
}

inline bool is_status(const pp::Notification& n, pp::RelayStatus s) {
  auto* st = std::get_if<pp::Notification::Status>(&n.value);
  return st && st->status == s;
}

template <class M>
inline const M* relay_message(const pp::Notification& n) {
  auto* m = std::get_if<pp::Notification::Message>(&n.value);
  return m ? std::get_if<M>(&m->message) : nullptr;
}

}  // namespace pool_test
