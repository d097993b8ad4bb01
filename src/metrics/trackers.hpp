#pragma once
// State the metric families cannot keep themselves: open WebSocket
// connections per client address (display only, never a limit), and byte
// totals per repository ranked into a top-N gauge.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

#include "src/metrics/registry.hpp"

namespace vesk::metrics {

class ConnectionTracker {
 public:
  // Registers vesk_websocket_connections_active, vesk_websocket_unique_ips
  // and vesk_websocket_flagged_abusers in `reg` (fatal on failure).
  ConnectionTracker(std::uint32_t abuse_threshold, Registry& reg);

  void on_connect(const boost::asio::ip::address& ip);
  void on_disconnect(const boost::asio::ip::address& ip);

  double active() const { return active_->get().get(); }
  double unique() const { return unique_->get().get(); }
  double flagged() const { return flagged_->get().get(); }

 private:
  struct Entry {
    std::uint32_t count = 0;
    bool flagged = false;
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<boost::asio::ip::address, Entry> map;  // guarded by mu
  };
  static constexpr std::size_t kShards = 16;
  Shard& shard_for(const boost::asio::ip::address& ip);

  std::uint32_t threshold_;
  std::array<Shard, kShards> shards_;
  std::shared_ptr<GaugeFamily> active_, unique_, flagged_;
};

class BandwidthTracker {
 public:
  // Registers vesk_git_top_repos_bytes in `reg` (fatal on failure).
  BandwidthTracker(Registry& reg, std::size_t top_n, std::chrono::nanoseconds refresh_interval);

  void add_bytes(const std::string& repository, std::uint64_t bytes);
  // Re-ranks the gauge family from the totals.
  void refresh_top_n();
  // Runs refresh_top_n when the interval has passed since the last refresh;
  // of racing callers only one runs it. Returns whether this call did.
  bool maybe_refresh();
  // For tests: the gate with an explicit "now" (nanoseconds since creation).
  bool maybe_refresh_at(std::uint64_t now_ns);

 private:
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, std::uint64_t> totals;  // guarded by mu
  };
  static constexpr std::size_t kShards = 16;

  std::size_t top_n_;
  std::chrono::nanoseconds interval_;
  std::chrono::steady_clock::time_point created_;
  std::atomic<std::uint64_t> last_refresh_{0};
  std::array<Shard, kShards> shards_;
  std::shared_ptr<GaugeFamily> gauge_;
};

}  // namespace vesk::metrics
