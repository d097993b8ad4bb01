#pragma once
// The Metrics handle: the core families, the two trackers and the render of
// the whole registry. Cheap to copy; copies share everything. Built once per
// process by the server start-up when metrics are enabled.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "src/metrics/cgroup.hpp"
#include "src/metrics/registry.hpp"
#include "src/metrics/trackers.hpp"

namespace platform::async {
class Semaphore;
}

namespace vesk::metrics {

// Observes the seconds between its start and its destruction, once.
class HistogramTimer {
 public:
  HistogramTimer() = default;
  HistogramTimer(std::shared_ptr<HistogramFamily> family, Histogram* h)
      : family_(std::move(family)), h_(h), start_(std::chrono::steady_clock::now()) {}
  HistogramTimer(HistogramTimer&& o) noexcept
      : family_(std::move(o.family_)), h_(std::exchange(o.h_, nullptr)), start_(o.start_) {}
  HistogramTimer& operator=(HistogramTimer&& o) noexcept {
    if (this != &o) {
      finish();
      family_ = std::move(o.family_);
      h_ = std::exchange(o.h_, nullptr);
      start_ = o.start_;
    }
    return *this;
  }
  ~HistogramTimer() { finish(); }
  void finish();

 private:
  std::shared_ptr<HistogramFamily> family_;  // keeps h_ alive
  Histogram* h_ = nullptr;
  std::chrono::steady_clock::time_point start_;
};

struct MetricsInner;

class Metrics {
 public:
  // Registers the sync engine's families; its error is dropped.
  using RegisterSync = std::function<platform::Result<void>(Registry&)>;

  // Builds everything in the process-wide registry. A second call in one
  // process is fatal (the family names are taken).
  static Metrics create(std::uint32_t abuse_threshold, std::optional<std::filesystem::path> git_data_dir,
                        const RegisterSync& register_sync = {});
  // The same into a registry of the caller's (tests).
  static Metrics create_in(Registry& reg, std::uint32_t abuse_threshold,
                           std::optional<std::filesystem::path> git_data_dir, const RegisterSync& register_sync = {},
                           cgroup::Paths cgroup_paths = {});

  void record_git_operation(std::string_view operation, std::string_view status) const;

  // The WebSocket connection task: on open (timer, tracker, total) and on close.
  HistogramTimer websocket_opened(const boost::asio::ip::address& ip) const;
  void websocket_closed(const boost::asio::ip::address& ip, HistogramTimer timer) const;
  // The same for a caller that measured the session itself.
  void websocket_connected(const boost::asio::ip::address& ip) const;
  void websocket_disconnected(const boost::asio::ip::address& ip, std::chrono::duration<double> lasted) const;

  ConnectionTracker& connections() const;
  BandwidthTracker& bandwidth() const;
  CounterFamily& websocket_messages_received() const;
  CounterFamily& websocket_messages_sent() const;
  HistogramFamily& git_operation_duration() const;
  CounterFamily& git_bytes() const;
  CounterFamily& git_push_authorization() const;
  CounterFamily& events_received() const;
  CounterFamily& events_stored() const;
  CounterFamily& events_rejected() const;

  // Repositories at root/<owner>/<name>.git (directories, links not followed).
  static std::uint64_t count_repositories_on_disk(const std::filesystem::path& root);

  // The whole exposition text. Blocks on file-system work.
  std::string render() const;
  // One render at a time, on the blocking pool.
  boost::asio::awaitable<platform::Result<std::string>> render_async() const;

 private:
  Metrics(std::shared_ptr<MetricsInner> inner, std::shared_ptr<platform::async::Semaphore> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  std::shared_ptr<MetricsInner> inner_;
  std::shared_ptr<platform::async::Semaphore> gate_;
};

}  // namespace vesk::metrics
