#include "src/git/staging/maintenance_request.hpp"

#include <memory>
#include <mutex>

namespace vesk::git::staging::worker {

namespace {
std::mutex g_mu;
std::shared_ptr<MaintenanceHandler> g_handler;  // guarded by g_mu
}  // namespace

void set_maintenance_handler(MaintenanceHandler handler) {
  std::lock_guard lock(g_mu);
  g_handler = handler ? std::make_shared<MaintenanceHandler>(std::move(handler)) : nullptr;
}

void request_maintenance(const std::filesystem::path& repository) {
  std::shared_ptr<MaintenanceHandler> h;
  {
    std::lock_guard lock(g_mu);
    h = g_handler;
  }
  if (h) (*h)(repository);
}

}  // namespace vesk::git::staging::worker
