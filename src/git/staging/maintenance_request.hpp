#pragma once
// The staging maintenance worker's entry point for "a ref of this repository
// changed". Until the worker is running (it installs itself at start-up) a
// request does nothing; the worker itself only acts on staged views.
#include <filesystem>
#include <functional>

namespace vesk::git::staging::worker {

using MaintenanceHandler = std::function<void(const std::filesystem::path& repository)>;

// Installs (or, with an empty function, removes) the process-wide handler.
void set_maintenance_handler(MaintenanceHandler handler);

// Asks the worker to look at the repository soon. Never blocks and never fails.
void request_maintenance(const std::filesystem::path& repository);

}  // namespace vesk::git::staging::worker
