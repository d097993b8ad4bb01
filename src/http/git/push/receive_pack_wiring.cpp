/*
 * Binds the push callbacks to one promotion environment, which authorization and the promotion
 * pass share while the rewrite of applied updates needs none of it.
 */
#include "src/http/git/push/receive_pack_wiring.hpp"

#include "src/authorization/authorize_push.hpp"

namespace vesk::git::handlers {

namespace asio = boost::asio;

ReceivePackServices standard_receive_pack_services(git::sync::PromotionEnv env) {
  // The callbacks outlive this call, so they share ownership of the environment.
  auto shared = std::make_shared<git::sync::PromotionEnv>(std::move(env));
  ReceivePackServices s;
  // A coroutine lambda keeps its captures in the closure, not in its frame: the services object
  // has to outlive a call still in progress.
  s.authorize = [shared](PushAuthorizationRequest req)
      -> asio::awaitable<std::expected<authorization::AuthorizationResult, std::string>> {
    // The body lives in this frame until the decision is made.
    auto decided = co_await authorization::authorize_push(req.owner_hex, req.identifier, req.view, req.body,
                                                          *shared->database, shared->purgatory);
    co_return decided;
  };
  s.normalize = [](std::string_view body, const receive_pack_plan::RefMap& refs) {
    return authorization::normalize_applied_ref_updates(body, refs);
  };
  s.process_new_git_data = [shared](NewGitDataRequest req)
      -> asio::awaitable<std::expected<NewGitDataResult, std::string>> {
    // The request is this frame's own, so its commit list can be moved out.
    auto pass = co_await git::sync::process_newly_available_git_data(req.view, std::move(req.pushed_commits), *shared);
    NewGitDataResult r;
    r.states_released = pass.states_released;
    r.prs_released = pass.prs_released;
    r.repos_synced = pass.repos_synced;
    r.errors = std::move(pass.errors);
    co_return r;
  };
  return s;
}

}  // namespace vesk::git::handlers
