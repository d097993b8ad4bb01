#pragma once
// What the held-memory test and bench share: a running server made to hold
// many announcements (fresh keys, each naming this server, each answered
// "purgatory: ..."), and the anonymous resident memory of its process.
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "support/relay_client.hpp"
#include "support/signed_event.hpp"

namespace vesk::testing {

// RssAnon of /proc/<pid>/status in MiB; nothing when it cannot be read.
inline std::optional<double> rss_anon_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("RssAnon:")) continue;
    try {
      return static_cast<double>(std::stoull(line.substr(8))) / 1024.0;  // the value is in kB
    } catch (const std::exception &) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The lowest RssAnon read every 100 ms for `window`: what the process keeps
// between its jobs rather than what a job has in hand at that moment (a
// checkpoint holds its document for a moment). Nothing when never read.
inline std::optional<double> resting_rss_anon_mib(pid_t pid, std::chrono::milliseconds window) {
  std::optional<double> low;
  const auto until = std::chrono::steady_clock::now() + window;
  do {
    if (auto now = rss_anon_mib(pid); now && (!low || *now < *low)) low = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < until);
  return low;
}

// Announcements the purgatory cleanup reported gone for good, in a server's
// log at info.
inline std::size_t fully_expired(const std::string &output) {
  const std::string line = "Purgatory cleanup: removed ";
  std::size_t n = 0;
  for (auto at = output.find(line); at != std::string::npos; at = output.find(line, at + 1))
    n += std::strtoul(output.c_str() + at + line.size(), nullptr, 10);
  return n;
}

// Publishes `count` announcements of fresh keys to the server on `port` over
// `connections` clients at a time, each connection sending fewer events than
// a connection may send per minute. Returns the answers that were not
// OK true "purgatory: ..." (empty when all were held).
inline std::vector<std::string> hold_announcements(unsigned short port, std::size_t count,
                                                   std::size_t connections = 6) {
  constexpr std::size_t kPerConnection = 50;
  std::atomic<std::size_t> next{0};
  std::vector<std::vector<std::string>> failures(connections);
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < connections; ++w)
    workers.emplace_back([&, w] {
      for (;;) {
        const std::size_t first = next.fetch_add(kPerConnection);
        if (first >= count) return;
        try {
          RelayClient client(port);
          for (std::size_t i = first; i < std::min(count, first + kPerConnection); ++i) {
            const auto keys = platform::nostr::Keys::generate();
            const auto npub = platform::nostr::encode_npub(keys.public_key());
            const std::string identifier = "held-" + std::to_string(i);
            const auto event = sign(keys, 30617,
                                    {{"d", identifier},
                                     {"name", "Held repository " + std::to_string(i)},
                                     {"description", "Waiting for its first push"},
                                     {"clone", "https://localhost/" + npub + "/" + identifier + ".git"},
                                     {"relays", "wss://localhost"}});
            auto answer = client.publish(event);
            if (!answer.first || !answer.second.starts_with("purgatory: "))
              failures[w].push_back(identifier + ": " + answer.second);
          }
        } catch (const std::exception &e) {
          failures[w].push_back(std::string("connection failed: ") + e.what());
        }
      }
    });
  for (auto &t : workers) t.join();
  std::vector<std::string> out;
  for (auto &f : failures) out.insert(out.end(), f.begin(), f.end());
  return out;
}

// `count` kind-10317 lists of fresh keys, each as its EVENT message.
inline std::vector<std::string> signed_list_messages(std::size_t count, std::size_t signers = 4) {
  std::vector<std::string> out(count);
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < signers; ++w)
    workers.emplace_back([&, w] {
      for (std::size_t i = w; i < count; i += signers) {
        const auto keys = platform::nostr::Keys::generate();
        const auto event = sign(keys, 10317, {{"r", "ws://127.0.0.1:1/relay-" + std::to_string(i % 7)}});
        out[i] = "[\"EVENT\"," + event.to_json() + "]";
      }
    });
  for (auto &t : workers) t.join();
  return out;
}

// A burst of writes: `messages` over `connections` clients at a time, each
// connection sending the 60 events the relay takes from it in a minute
// (`window` of them before it reads the first answer), then the next
// connection taking over. Returns how many were answered OK true.
inline std::size_t publish_burst(unsigned short port, const std::vector<std::string> &messages,
                                 std::size_t connections = 40, std::size_t window = 58) {
  constexpr std::size_t kPerConnection = 60;
  std::atomic<std::size_t> next{0}, accepted{0};
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < connections; ++w)
    workers.emplace_back([&] {
      for (;;) {
        const std::size_t first = next.fetch_add(kPerConnection);
        if (first >= messages.size()) return;
        const std::size_t last = std::min(messages.size(), first + kPerConnection);
        try {
          RelayClient client(port, "/", 0);
          std::size_t sent = first, answered = first;
          while (answered < last) {
            while (sent < last && sent - answered < window) client.send(messages[sent++]);
            const auto frame = client.recv();
            if (frame.size() >= 3 && frame[0] == "OK") {
              ++answered;
              if (frame[2].is_bool() && frame[2].as_bool()) ++accepted;
            }
          }
        } catch (const std::exception &) {
          // Counted as not accepted.
        }
      }
    });
  for (auto &t : workers) t.join();
  return accepted.load();
}

}  // namespace vesk::testing
