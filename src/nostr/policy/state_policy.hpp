#pragma once
// Repository state events (kind 30618): applied at once when the commits
// they name exist in a maintainer's repository, held in purgatory until the
// objects arrive otherwise, refused when no announcement authorises the
// author.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvex/corvex.hpp"
#include "platform/nostr/event.hpp"
#include "platform/relay/write_policy.hpp"
#include "src/authorization/repository_data.hpp"
#include "src/nostr/events/state.hpp"
#include "src/nostr/policy/held_events.hpp"
#include "src/nostr/policy/judged_hold.hpp"
#include "src/nostr/policy/seams.hpp"
#include "src/promotion/repository_sync.hpp"

namespace vesk::nostr::policy {

class StatePolicy {
 public:
  struct Dependencies {
    corvex::SharedCorvex database;
    std::filesystem::path git_data_path;
    std::shared_ptr<HeldEvents> purgatory;
    git::sync::RepositorySync sync;
    // Repositories that received objects by applying a state: announcements
    // held for them may now be promoted. Optional.
    std::function<boost::asio::awaitable<void>(std::vector<std::filesystem::path>)> newly_available;
    // The deletion requests: a state applied here takes its place in the
    // order of its identifier beside them. Optional.
    std::shared_ptr<DeletionService> deletion;
  };

  struct Options {
    bool synced = false;
    // Re-judging an entry purgatory holds: its own presence there is not a
    // duplicate.
    bool rejudging_held = false;
    // Lowers the "Rejecting state event" lines to debug.
    bool quiet = false;
    // How a state whose commits are here takes its place in the order of
    // its identifier before it is applied: a client's or a synced event
    // comes after the deletion requests in line; one judged from inside a
    // promotion (a re-evaluation, a re-admission) joins that promotion.
    lifecycle::PromotionStart start = lifecycle::PromotionStart::BesidePromotions;
  };

  explicit StatePolicy(Dependencies deps) : deps_(std::move(deps)) {}

  static std::expected<void, std::string> validate(const platform::nostr::Event& event);

  // The dispatch for kind 30618: validation, then process_state_event; any
  // error becomes a refusal. A state applied at once is accepted with a
  // JudgedHold (its place, held until the road has saved it, and the
  // ticket taken before it was judged).
  boost::asio::awaitable<platform::relay::PolicyResult> admit(platform::nostr::Event event, bool synced,
                                                              lifecycle::PromotionStart start) const;

  boost::asio::awaitable<std::expected<platform::relay::PolicyResult, std::string>> process_state_event(
      platform::nostr::Event event, Options options) const;

  // Blocking: the first announced repository that holds every commit with its
  // whole history.
  static std::optional<std::filesystem::path> find_repo_with_git_data(
      const std::filesystem::path& git_data_path, const std::string& identifier,
      const std::vector<events::RepositoryAnnouncement>& announcements, const std::vector<std::string>& commits);

  // Blocking: for a stored state, a repository with its objects when some
  // maintainer view for which it is the newest state lacks its refs.
  static std::optional<std::filesystem::path> source_for_pending_maintainer(
      const std::filesystem::path& git_data_path, const events::RepositoryState& state,
      const git::authorization::RepositoryData& data, const std::vector<std::string>& commits,
      const git::sync::RepositorySync& sync);
  // Blocking: every branch and tag of the state is at its value.
  static bool refs_match(const std::filesystem::path& repo, const events::RepositoryState& state);

 private:
  boost::asio::awaitable<std::expected<git::authorization::RepositoryData, std::string>> repository_data(
      const std::string& identifier) const;
  // Makes the state's history durable in `source` and, under the family's
  // write lease and from data read there, aligns every maintainer repository
  // for which it is still the newest state; a refusal when the history
  // cannot be kept or the lease or the data cannot be had. With
  // `only_while_held`, also a refusal when the event is no longer held by
  // the time the lease is had. Before it reads anything there, it takes
  // the state's place in the order of its identifier (`start`), which the
  // hold returned keeps.
  boost::asio::awaitable<std::expected<std::shared_ptr<JudgedHold>, platform::relay::PolicyResult>>
  apply_with_git_data(const events::RepositoryState& state, std::filesystem::path source, bool only_while_held,
                      lifecycle::PromotionStart start, lifecycle::RequestTicket ticket) const;

  Dependencies deps_;
};

}  // namespace vesk::nostr::policy
