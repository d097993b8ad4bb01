#include "src/git/staging/maintenance_request.hpp"

#include <memory>
#include <system_error>

#include "src/git/staging/view.hpp"

namespace vesk::git::staging::worker {

namespace {
std::mutex& queue_mutex() {
  static std::mutex mu;
  return mu;
}
QueueMap& queue_map() {
  static QueueMap map;  // guarded by queue_mutex()
  return map;
}
std::mutex g_handler_mu;
std::shared_ptr<MaintenanceHandler> g_handler;  // guarded by g_handler_mu
}  // namespace

void set_maintenance_handler(MaintenanceHandler handler) {
  std::lock_guard lock(g_handler_mu);
  g_handler = handler ? std::make_shared<MaintenanceHandler>(std::move(handler)) : nullptr;
}

QueueHandle queue() { return QueueHandle(queue_mutex(), queue_map()); }

platform::async::Notify& wake() {
  static platform::async::Notify n;
  return n;
}

void request_maintenance(const std::filesystem::path& repository) {
  std::shared_ptr<MaintenanceHandler> handler;
  {
    std::lock_guard lock(g_handler_mu);
    handler = g_handler;
  }
  if (handler) {
    (*handler)(repository);
    return;
  }
  if (!is_staged(repository)) return;
  std::error_code ec;
  auto canonical = std::filesystem::canonical(repository, ec);
  if (ec) return;
  {
    auto q = queue();
    q.map()[canonical] = QueueEntry{std::chrono::steady_clock::now(), kFirstRetryDelay};
  }
  wake().notify_all();
}

}  // namespace vesk::git::staging::worker
