#pragma once
// The git route of a push benchmark: our push handler with every push
// authorised, and after git the server's own steps (the no-op rewrite and the
// promotion pass over an empty purgatory and event store: nothing held).
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>

#include "pellam/memory_database.hpp"
#include "src/http/git/git_route.hpp"
#include "src/http/git/push/receive_pack.hpp"
#include "src/http/git/push/receive_pack_wiring.hpp"

namespace vesk::bench {

inline vesk::http::GitRouteContext authorise_all_push_route(const std::filesystem::path& git_root) {
  namespace gh = vesk::git::handlers;
  gh::ReceivePackServices services;
  services.authorize = [](gh::PushAuthorizationRequest)
      -> boost::asio::awaitable<std::expected<vesk::git::authorization::AuthorizationResult, std::string>> {
    vesk::git::authorization::AuthorizationResult r;
    r.authorized = true;
    r.reason = "benchmark";
    co_return r;
  };
  auto server_side = gh::standard_receive_pack_services(vesk::git::sync::PromotionEnv{
      git_root, std::make_shared<pellam::MemoryDatabase>(pellam::MemoryStore::make_default()),
      vesk::purgatory::Purgatory(git_root.string()), {}, nullptr});
  services.normalize = std::move(server_side.normalize);
  services.process_new_git_data = std::move(server_side.process_new_git_data);
  vesk::http::GitRouteContext ctx;
  ctx.git_data_path = git_root;
  ctx.receive_pack = gh::make_receive_pack_handler(std::move(services));
  return ctx;
}

}  // namespace vesk::bench
