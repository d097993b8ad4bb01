#pragma once
// The promotion pass: whenever objects land in a repository view (a push, a
// contributor push, a state event's objects copied into owner repositories,
// a background fetch), the held events of its identifier that the objects
// complete are saved into the main event database, broadcast and released
// from the purgatory, in this order: the held announcement of the view's
// owner, the held state events oldest first (with ref alignment), then the
// held pull requests whose commit is in the view. Pull requests promoted
// from a contributor repository are then mirrored into the announced
// repositories.
//
// A pass never fails as a whole: every failure is logged, recorded as a text
// in the result, and its event stays held for a later pass or its expiry.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "corvex/corvex.hpp"
#include "platform/nostr/event.hpp"
#include "src/promotion/process_result.hpp"
#include "src/promotion/promotion_hooks.hpp"
#include "src/purgatory/purgatory.hpp"

namespace vesk::git::sync {

// The relay's local broadcast: hands a copy of the event to the live
// subscriptions of connected clients; true when it was handed on. An empty
// function broadcasts nothing.
using Broadcast = std::function<bool(const platform::nostr::Event&)>;

// Everything a pass works on besides the repository that received objects.
struct PromotionEnv {
  std::filesystem::path git_root;           // the git data root all views lie below
  corvex::SharedCorvex database;            // the main event database
  purgatory::Purgatory purgatory;           // copies share the maps
  Broadcast broadcast;                      // optional
  std::shared_ptr<PurgatoryPromotionHooks> hooks;  // optional: no hook runs without
  // How a pass takes its place beside the deletion requests that read its
  // identifier: a road that starts on its own waits for those in line; the
  // default joins a promotion under way (a push's, which is marked before
  // its pass, or the one a nested pass runs inside).
  nostr::lifecycle::PromotionStart start = nostr::lifecycle::PromotionStart::BesidePromotions;
};

// One pass for `repo_path`, in the order of its identifier (env.start)
// from before it reads the held entries to its end. `new_oids` only feeds
// a log line.
boost::asio::awaitable<ProcessResult> process_newly_available_git_data(std::filesystem::path repo_path,
                                                                       std::set<std::string> new_oids,
                                                                       PromotionEnv env);

// Runs the hook before_event_saved, then the hooks' look at the requests
// recorded since `ticket` (taken before the event was read from the
// purgatory), which keeps a covered event from being saved at all; then
// saves into the database, and gives the saved event the second look for
// what a request recorded during the save covers. Every store status
// counts as saved except the two that taken_out() names, which both looks
// give too when a request took the event out; only a database error
// fails, as "Failed to save promoted event <id>: <error>".
boost::asio::awaitable<std::expected<corvex::SaveEventStatus, std::string>> save_promoted_event(
    const std::shared_ptr<PurgatoryPromotionHooks>& hooks, const corvex::SharedCorvex& database,
    const platform::nostr::Event& event, PromotionContext context, nostr::lifecycle::RequestTicket ticket);
// A save that left the event deleted (or its author vanished): it is not
// released as promoted, nor broadcast.
bool taken_out(const corvex::SaveEventStatus& status);
void log_taken_out(std::string_view what, const std::string& identifier, const platform::nostr::Event& event);
// The ticket a step takes before it reads what it promotes.
nostr::lifecycle::RequestTicket requests_seen(const PromotionEnv& env);

// The steps of a pass, for their tests. `identifier` comes from repo_path.
boost::asio::awaitable<ProcessResult> process_purgatory_announcements(const std::filesystem::path& repo_path,
                                                                      const std::string& identifier,
                                                                      const PromotionEnv& env);
// Released pull requests, (event, commit), in release order.
struct ReleasedPr {
  platform::nostr::Event event;
  std::string commit;
};
boost::asio::awaitable<ProcessResult> process_purgatory_pr_events(const std::filesystem::path& repo_path,
                                                                  const std::string& identifier,
                                                                  const PromotionEnv& env,
                                                                  std::vector<ReleasedPr>& released);
boost::asio::awaitable<ProcessResult> process_purgatory_state_events(const std::filesystem::path& repo_path,
                                                                     const std::string& identifier,
                                                                     const PromotionEnv& env);

// Copies the commit of a pull request promoted from a contributor
// repository into the announced repository of every coordinate the event
// names, and writes its "refs/nostr/<id>" ref there; adds into `result`.
boost::asio::awaitable<void> mirror_prs_pr_to_announced_repos(const std::filesystem::path& source,
                                                              const platform::nostr::Event& event,
                                                              const std::string& commit,
                                                              const corvex::SharedCorvex& database,
                                                              const std::filesystem::path& git_root,
                                                              ProcessResult& result);

}  // namespace vesk::git::sync
