#include "src/metrics/metrics.hpp"

#include <exception>

#include "platform/async/heap.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/semaphore.hpp"
#include "platform/base/log.hpp"
#include "src/metrics/build_info.hpp"
#include "src/metrics/text_format.hpp"

namespace vesk::metrics {

namespace fs = std::filesystem;

struct MetricsInner {
  Registry* reg = nullptr;
  std::optional<fs::path> git_data_dir;
  cgroup::Paths cgroup_paths;
  std::chrono::steady_clock::time_point start;
  std::unique_ptr<BandwidthTracker> bandwidth;
  std::unique_ptr<ConnectionTracker> connections;
  bool sync_registered = false;
  std::shared_ptr<CounterFamily> ws_connections_total;
  std::shared_ptr<HistogramFamily> ws_connection_duration;
  std::shared_ptr<CounterFamily> ws_messages_received, ws_messages_sent, git_operations;
  std::shared_ptr<HistogramFamily> git_operation_duration;
  std::shared_ptr<CounterFamily> git_bytes, git_push_authorization, events_received, events_stored, events_rejected;
  std::shared_ptr<GaugeFamily> repositories_total, build_info;
};

void HistogramTimer::finish() {
  if (!h_) return;
  auto elapsed = std::chrono::steady_clock::now() - start_;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  h_->observe(static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9);
  h_ = nullptr;
  family_.reset();
}

Metrics Metrics::create(std::uint32_t abuse_threshold, std::optional<fs::path> git_data_dir,
                        const RegisterSync& register_sync) {
  return create_in(registry(), abuse_threshold, std::move(git_data_dir), register_sync);
}

Metrics Metrics::create_in(Registry& reg, std::uint32_t abuse_threshold, std::optional<fs::path> git_data_dir,
                           const RegisterSync& register_sync, cgroup::Paths cgroup_paths) {
  auto in = std::make_shared<MetricsInner>();
  in->reg = &reg;
  in->git_data_dir = std::move(git_data_dir);
  in->cgroup_paths = std::move(cgroup_paths);
  in->connections = std::make_unique<ConnectionTracker>(abuse_threshold, reg);
  in->bandwidth = std::make_unique<BandwidthTracker>(reg, 10, std::chrono::seconds(60));
  if (register_sync) {
    if (register_sync(reg)) {
      in->sync_registered = true;
      VESK_LOG_INFO("vesk_quorl::metrics", "Sync metrics registered with Prometheus");
    }
  }
  auto counter = [&](const char* name, const char* help, std::vector<std::string> labels) {
    return must_register<Counter>(reg, name, help, std::move(labels), "build core metric", "register core metric");
  };
  auto histogram = [&](const char* name, const char* help, std::vector<std::string> labels,
                       std::vector<double> buckets) {
    return must_register<Histogram>(reg, name, help, std::move(labels), "build core metric", "register core metric",
                                    std::move(buckets));
  };
  auto gauge = [&](const char* name, const char* help, std::vector<std::string> labels) {
    return must_register<Gauge>(reg, name, help, std::move(labels), "build core metric", "register core metric");
  };
  in->ws_connections_total = counter("vesk_websocket_connections_total", "Total WebSocket connections since startup", {});
  in->ws_connection_duration = histogram("vesk_websocket_connection_duration_seconds",
                                         "Duration of WebSocket connections", {}, {1, 5, 15, 30, 60, 300, 900, 3600});
  in->ws_messages_received =
      counter("vesk_websocket_messages_received_total", "WebSocket messages received by type", {"type"});
  in->ws_messages_sent = counter("vesk_websocket_messages_sent_total", "WebSocket messages sent by type", {"type"});
  in->git_operations = counter("vesk_git_operations_total", "Git operations by type and status", {"operation", "status"});
  in->git_operation_duration = histogram("vesk_git_operation_duration_seconds", "Duration of git operations",
                                         {"operation"}, {0.1, 0.5, 1, 2.5, 5, 10, 30, 60});
  in->git_bytes = counter("vesk_git_bytes_total", "Total bytes transferred for git operations", {"direction"});
  in->git_push_authorization = counter("vesk_git_push_authorization_total", "Push authorization results", {"result"});
  in->events_received = counter("vesk_events_received_total", "Nostr events received by kind", {"kind"});
  in->events_stored = counter("vesk_events_stored_total", "Nostr events successfully stored by kind", {"kind"});
  in->events_rejected =
      counter("vesk_events_rejected_total", "Nostr events rejected by kind and reason", {"kind", "reason"});
  in->repositories_total = gauge("vesk_repositories_total", "Total repositories hosted", {});
  in->build_info = gauge("vesk_build_info", "Build information", {"version", "commit"});
  in->build_info->with_labels({build_version(), build_commit()}).set(1);
  in->start = std::chrono::steady_clock::now();
  return Metrics(std::move(in), std::make_shared<platform::async::Semaphore>(1));
}

void Metrics::record_git_operation(std::string_view operation, std::string_view status) const {
  inner_->git_operations->with_labels({operation, status}).inc();
}

HistogramTimer Metrics::websocket_opened(const boost::asio::ip::address& ip) const {
  HistogramTimer timer(inner_->ws_connection_duration, &inner_->ws_connection_duration->get());
  inner_->connections->on_connect(ip);
  inner_->ws_connections_total->get().inc();
  return timer;
}

void Metrics::websocket_closed(const boost::asio::ip::address& ip, HistogramTimer timer) const {
  inner_->connections->on_disconnect(ip);
  timer.finish();
}

void Metrics::websocket_connected(const boost::asio::ip::address& ip) const {
  inner_->connections->on_connect(ip);
  inner_->ws_connections_total->get().inc();
}

void Metrics::websocket_disconnected(const boost::asio::ip::address& ip, std::chrono::duration<double> lasted) const {
  inner_->connections->on_disconnect(ip);
  inner_->ws_connection_duration->get().observe(lasted.count());
}

ConnectionTracker& Metrics::connections() const { return *inner_->connections; }
BandwidthTracker& Metrics::bandwidth() const { return *inner_->bandwidth; }
CounterFamily& Metrics::websocket_messages_received() const { return *inner_->ws_messages_received; }
CounterFamily& Metrics::websocket_messages_sent() const { return *inner_->ws_messages_sent; }
HistogramFamily& Metrics::git_operation_duration() const { return *inner_->git_operation_duration; }
CounterFamily& Metrics::git_bytes() const { return *inner_->git_bytes; }
CounterFamily& Metrics::git_push_authorization() const { return *inner_->git_push_authorization; }
CounterFamily& Metrics::events_received() const { return *inner_->events_received; }
CounterFamily& Metrics::events_stored() const { return *inner_->events_stored; }
CounterFamily& Metrics::events_rejected() const { return *inner_->events_rejected; }

std::uint64_t Metrics::count_repositories_on_disk(const fs::path& root) {
  std::error_code ec;
  (void)fs::status(root, ec);
  if (ec) return 0;
  fs::directory_iterator owners(root, ec);
  if (ec) return 0;
  std::uint64_t count = 0;
  for (; owners != fs::directory_iterator(); owners.increment(ec)) {
    if (ec) break;
    std::error_code e1;
    auto st = owners->symlink_status(e1);
    if (e1 || !fs::is_directory(st)) continue;
    fs::directory_iterator repos(owners->path(), e1);
    if (e1) continue;
    for (; repos != fs::directory_iterator(); repos.increment(e1)) {
      if (e1) break;
      const std::string name = repos->path().filename().string();
      if (name.size() < 4 || !name.ends_with(".git")) continue;
      std::error_code e2;
      if (fs::is_directory(repos->symlink_status(e2)) && !e2) ++count;
    }
  }
  return count;
}

std::string Metrics::render() const {
  inner_->bandwidth->maybe_refresh();
  if (inner_->git_data_dir)
    inner_->repositories_total->get().set(static_cast<double>(count_repositories_on_disk(*inner_->git_data_dir)));
  std::string out = encode_text(inner_->reg->gather());
  const auto heap = platform::async::heap_figures();
  out += "# HELP vesk_heap_in_use_bytes Bytes the allocator has handed out and not had back\n";
  out += "# TYPE vesk_heap_in_use_bytes gauge\n";
  out += "vesk_heap_in_use_bytes " + std::to_string(heap.in_use) + "\n";
  out += "# HELP vesk_heap_free_bytes Free bytes the allocator keeps in its arenas\n";
  out += "# TYPE vesk_heap_free_bytes gauge\n";
  out += "vesk_heap_free_bytes " + std::to_string(heap.free) + "\n";
  auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - inner_->start);
  out += "\n# HELP vesk_uptime_seconds Seconds since server startup\n";
  out += "# TYPE vesk_uptime_seconds counter\n";
  out += "vesk_uptime_seconds " + std::to_string(up.count()) + "\n";
  if (auto dir = cgroup::own_directory(inner_->cgroup_paths)) {
    if (auto cpu = cgroup::read_cpu_seconds(*dir)) {
      out += "# HELP vesk_cgroup_cpu_seconds_total Total CPU time used by vesk-quorl and child processes\n";
      out += "# TYPE vesk_cgroup_cpu_seconds_total counter\n";
      out += "vesk_cgroup_cpu_seconds_total " + format_value(*cpu) + "\n";
    }
    if (auto mem = cgroup::read_memory_bytes(*dir)) {
      out += "# HELP vesk_cgroup_memory_current_bytes Current memory used by vesk-quorl and child processes\n";
      out += "# TYPE vesk_cgroup_memory_current_bytes gauge\n";
      out += "vesk_cgroup_memory_current_bytes " + std::to_string(*mem) + "\n";
    }
  }
  return out;
}

boost::asio::awaitable<platform::Result<std::string>> Metrics::render_async() const {
  auto permit = std::make_shared<platform::async::Semaphore::Permit>(co_await gate_->acquire());
  // The permit goes with the job, so it is released when the render ends,
  // however it ends. The job is a named local: a capturing temporary inside
  // the co_await expression is not safe with this compiler.
  auto failure = std::make_shared<std::string>();
  auto job = [self = *this, permit, failure]() mutable -> std::string {
    auto release = std::move(*permit);
    try {
      return self.render();
    } catch (const std::exception& e) {
      *failure = e.what();
      if (failure->empty()) *failure = "unknown failure";
      return {};
    }
  };
  auto text = co_await platform::async::run_blocking(std::move(job));
  if (!failure->empty()) co_return platform::fail("metrics render worker failed: " + *failure);
  co_return text;
}

}  // namespace vesk::metrics
