#pragma once
// The front door of the running server: the route table with every handler
// that exists in this build (git smart HTTP, documents, pages, metrics, the
// icon) and the WebSocket hooks, over the relay the assembly created.
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/relay/relay.hpp"
#include "src/config/config.hpp"
#include "src/http/git/git_route.hpp"
#include "src/http/prs/endpoint.hpp"
#include "src/http/routes.hpp"
#include "src/metrics/metrics.hpp"
#include "src/nostr/lifecycle/repository_lifecycle.hpp"

namespace vesk::server {

struct FrontDoorParts {
  platform::relay::RelayHandle relay;
  std::filesystem::path git_data_path;
  // Present only when metrics are enabled: /metrics answers "Metrics
  // disabled" and connections are not counted otherwise.
  std::optional<metrics::Metrics> metrics;
  // Absent: git requests run without the repository lock.
  std::shared_ptr<nostr::lifecycle::RepositoryLifecycle> repository_lifecycle;
  // Absent: pushes are answered as not available.
  http::ReceivePackHandler receive_pack;
  // Pushes to contributor repositories (only with quorl06_enable); absent:
  // answered as not available.
  quorl06::endpoint::PrsReceivePackHandler prs_receive_pack;
};

std::shared_ptr<const http::FrontDoor> build_front_door(const config::Config& config, FrontDoorParts parts);

}  // namespace vesk::server
