#pragma once
// Pull-request events (kinds 1618 and 1619): accepted when the commit of
// their "c" tag exists in one of the repositories their "a" tags target (or
// in the contributor repository an early push went to), with the ref
// "refs/nostr/<event id>" created at it; held in purgatory until the commit
// is pushed otherwise.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvex/corvex.hpp"
#include "platform/nostr/event.hpp"
#include "platform/relay/write_policy.hpp"
#include "src/config/config.hpp"
#include "src/nostr/policy/held_events.hpp"
#include "src/nostr/policy/judged_hold.hpp"
#include "src/nostr/policy/seams.hpp"
#include "src/nostr/policy/related_event_policy.hpp"
#include "src/promotion/repository_sync.hpp"

namespace vesk::nostr::policy {

// Prefixes of the pull-request rule's own refusals: an event whose content
// cannot be admitted, and a failure on this side.
inline constexpr std::string_view kPrRefusedPrefix = "invalid";
inline constexpr std::string_view kPrFailedPrefix = "error";

class PrEventPolicy {
 public:
  struct Dependencies {
    corvex::SharedCorvex database;
    config::Config config;
    std::filesystem::path git_data_path;
    std::shared_ptr<HeldEvents> purgatory;
    git::sync::RepositorySync sync;
    // Copies an accepted pull request pushed to a contributor repository
    // (source path, event, commit) into the announced repositories.
    // Optional: without it the ref stays in the contributor repository.
    std::function<boost::asio::awaitable<void>(std::filesystem::path, platform::nostr::Event, std::string)>
        mirror_prs_pr_to_announced_repos;
    // The deletion requests, looked at again before an event whose ref was
    // made here is saved. Optional.
    std::shared_ptr<DeletionService> deletion;
  };

  explicit PrEventPolicy(Dependencies deps) : deps_(std::move(deps)), related_(deps_.database) {}

  // The admission of one event of either kind. One accepted with its ref
  // made here carries a JudgedHold with the ticket of the requests taken
  // before it was judged.
  boost::asio::awaitable<platform::relay::PolicyResult> admit(platform::nostr::Event event, bool synced) const;

  // True when the commit was found and its ref created; an error text when
  // the check could not be made.
  boost::asio::awaitable<std::expected<bool, std::string>> git_data_check(platform::nostr::Event event) const;

  // Makes staged history of "refs/nostr/<event id>" at `commit` durable.
  static boost::asio::awaitable<std::expected<void, std::string>> promote_staged_history(std::filesystem::path view,
                                                                                        std::string event_id,
                                                                                        std::string commit);

  // The value of the first "c" tag.
  static std::optional<std::string> commit_of(const platform::nostr::Event& event);

 private:
  Dependencies deps_;
  RelatedEventPolicy related_;
};

}  // namespace vesk::nostr::policy
