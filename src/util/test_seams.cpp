/*
 * Lets a test slow down or hold the server at named points, steered by environment variables and
 * marker files. Settings are parsed on first use and kept until a reload, and the pause functions
 * consult them before touching any file. At an armed point the code creates a "reached" file, then
 * polls for a "release" file until it appears or the time limit passes.
 */
#include "src/util/test_seams.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace vesk::test_seams {
namespace {

namespace fs = std::filesystem;

constexpr auto kPollEvery = std::chrono::milliseconds(10);
// A test that forgets to release a pause must not hang the server for good.
constexpr auto kLongestPause = std::chrono::minutes(2);

struct Settings {
  bool enabled = false;
  fs::path pause_dir;
  std::vector<std::string> pause_at;
};

Settings read_settings() {
  Settings out;
  const char* test = std::getenv("VESK_TEST");
  // Only the exact value "1" enables the seams; otherwise the pause list stays empty, so no point
  // can be armed.
  out.enabled = test && std::string_view(test) == "1";
  if (!out.enabled) return out;
  const char* dir = std::getenv("VESK_TEST_PAUSE_DIR");
  const char* at = std::getenv("VESK_TEST_PAUSE_AT");
  if (dir && *dir && at) {
    out.pause_dir = dir;
    std::string_view list(at);
    while (!list.empty()) {
      auto comma = list.find(',');
      auto name = list.substr(0, comma);
      // Empty names are skipped: "a,,b" arms a and b.
      if (!name.empty()) out.pause_at.emplace_back(name);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return out;
}

// Read once: the environment does not change while the server runs.
Settings& stored() {
  static Settings s = read_settings();
  return s;
}

const Settings& settings() { return stored(); }

// The name "fetch" gives VESK_TEST_FETCH_MS. The cast to unsigned char keeps toupper defined for
// negative chars.
std::string env_name(std::string_view name) {
  std::string out = "VESK_TEST_";
  for (char c : name) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out + "_MS";
}

fs::path marker(std::string_view name, std::string_view suffix) {
  return settings().pause_dir / (std::string(name) + std::string(suffix));
}

void mark_reached(std::string_view name) { std::ofstream(marker(name, ".reached")).put('\n'); }

bool released(std::string_view name) {
  std::error_code ec;
  // With the error code, a failed lookup counts as not released instead of throwing.
  return fs::exists(marker(name, ".release"), ec);
}

}  // namespace

void reload() { stored() = read_settings(); }

bool enabled() { return settings().enabled; }

std::optional<std::chrono::milliseconds> duration(std::string_view name) {
  if (!enabled()) return std::nullopt;
  // Read from the environment on each call, unlike the stored settings.
  const char* v = std::getenv(env_name(name).c_str());
  if (!v) return std::nullopt;
  std::string_view text(v);
  // Only plain digits pass, so "250" gives 250 ms while "-5" and "1s" give nothing. Twelve digits
  // fit in a long long, so stoll cannot throw.
  if (text.empty() || text.size() > 12 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::chrono::milliseconds(std::stoll(std::string(text)));
}

bool pause_armed(std::string_view name) {
  const auto& s = settings();
  if (s.pause_at.empty()) return false;
  return std::find(s.pause_at.begin(), s.pause_at.end(), name) != s.pause_at.end();
}

void pause_point(std::string_view name) {
  if (!pause_armed(name)) return;
  // Marked before the first poll, so a test can wait for this file and then release. A release
  // file already there ends the pause at once.
  mark_reached(name);
  const auto until = std::chrono::steady_clock::now() + kLongestPause;
  while (!released(name) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(kPollEvery);
}

boost::asio::awaitable<void> pause_point_async(std::string_view name) {
  if (!pause_armed(name)) co_return;
  // The name may not outlive the first suspension.
  const std::string held(name);
  mark_reached(held);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + kLongestPause;
  while (!released(held) && std::chrono::steady_clock::now() < until) {
    // Waiting on a timer suspends only this coroutine; the thread stays free for other work
    // between polls.
    timer.expires_after(kPollEvery);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace vesk::test_seams
