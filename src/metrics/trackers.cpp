#include "src/metrics/trackers.hpp"

#include <algorithm>
#include <functional>
#include <vector>

#include "platform/base/log.hpp"

namespace vesk::metrics {

ConnectionTracker::ConnectionTracker(std::uint32_t abuse_threshold, Registry& reg) : threshold_(abuse_threshold) {
  active_ = must_register<Gauge>(reg, "vesk_websocket_connections_active", "Current active WebSocket connections",
                                 {}, "build connection tracker gauge", "register connection tracker gauge");
  unique_ = must_register<Gauge>(reg, "vesk_websocket_unique_ips",
                                 "Number of unique IP addresses connected (NOT the IPs themselves)", {},
                                 "build connection tracker gauge", "register connection tracker gauge");
  flagged_ = must_register<Gauge>(reg, "vesk_websocket_flagged_abusers",
                                  "Number of IPs exceeding connection threshold", {},
                                  "build connection tracker gauge", "register connection tracker gauge");
}

ConnectionTracker::Shard& ConnectionTracker::shard_for(const boost::asio::ip::address& ip) {
  return shards_[std::hash<boost::asio::ip::address>{}(ip) % kShards];
}

void ConnectionTracker::on_connect(const boost::asio::ip::address& ip) {
  bool is_new = false, newly_flagged = false;
  {
    auto& s = shard_for(ip);
    std::lock_guard lk(s.mu);
    auto [it, inserted] = s.map.try_emplace(ip);
    auto& e = it->second;
    if (inserted) {
      e.count = 1;
      is_new = true;
    } else {
      ++e.count;
      if (e.count >= threshold_ && !e.flagged) {
        e.flagged = true;
        newly_flagged = true;
      }
    }
  }
  active_->get().inc();
  if (is_new) unique_->get().inc();
  if (newly_flagged) {
    flagged_->get().inc();
    VESK_LOG_WARN("vesk_quorl::metrics", "Potential abuse detected: IP exceeded connection threshold",
                  platform::log::field("ip", ip.to_string()), platform::log::field("threshold", threshold_));
  }
}

void ConnectionTracker::on_disconnect(const boost::asio::ip::address& ip) {
  bool removed = false, was_flagged = false;
  {
    auto& s = shard_for(ip);
    std::lock_guard lk(s.mu);
    auto it = s.map.find(ip);
    if (it == s.map.end()) return;
    if (it->second.count > 0) --it->second.count;
    if (it->second.count == 0) {
      was_flagged = it->second.flagged;
      s.map.erase(it);
      removed = true;
    }
  }
  if (removed) {
    unique_->get().dec();
    if (was_flagged) flagged_->get().dec();
  }
  active_->get().dec();
}

BandwidthTracker::BandwidthTracker(Registry& reg, std::size_t top_n, std::chrono::nanoseconds refresh_interval)
    : top_n_(top_n), interval_(refresh_interval), created_(std::chrono::steady_clock::now()) {
  gauge_ = must_register<Gauge>(reg, "vesk_git_top_repos_bytes", "Top repositories by bandwidth (refreshed periodically)",
                                {"repo"}, "build bandwidth tracker gauge", "register bandwidth tracker gauge");
}

void BandwidthTracker::add_bytes(const std::string& repository, std::uint64_t bytes) {
  auto& s = shards_[std::hash<std::string>{}(repository) % kShards];
  std::lock_guard lk(s.mu);
  s.totals[repository] += bytes;
}

void BandwidthTracker::refresh_top_n() {
  std::vector<std::pair<std::string, std::uint64_t>> snapshot;
  for (auto& s : shards_) {
    std::lock_guard lk(s.mu);
    snapshot.insert(snapshot.end(), s.totals.begin(), s.totals.end());
  }
  std::stable_sort(snapshot.begin(), snapshot.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  gauge_->reset();
  for (std::size_t i = 0; i < snapshot.size() && i < top_n_; ++i)
    gauge_->with_labels({snapshot[i].first}).set(static_cast<double>(snapshot[i].second));
}

bool BandwidthTracker::maybe_refresh_at(std::uint64_t now) {
  std::uint64_t last = last_refresh_.load();
  std::uint64_t since = last > now ? 0 : now - last;
  if (since < static_cast<std::uint64_t>(interval_.count())) return false;
  if (!last_refresh_.compare_exchange_strong(last, now)) return false;
  refresh_top_n();
  return true;
}

bool BandwidthTracker::maybe_refresh() {
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - created_);
  return maybe_refresh_at(static_cast<std::uint64_t>(now.count()));
}

}  // namespace vesk::metrics
