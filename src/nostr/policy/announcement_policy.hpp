#pragma once
// Repository announcements (kind 30617): accepted at once, held in
// purgatory until the repository's git data exists, or refused.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "corvex/corvex.hpp"
#include "platform/nostr/event.hpp"
#include "platform/relay/write_policy.hpp"
#include "src/config/config.hpp"
#include "src/nostr/events/announcement.hpp"
#include "src/nostr/policy/seams.hpp"
#include "src/nostr/policy/held_events.hpp"

namespace vesk::nostr::policy {

class AnnouncementPolicy {
 public:
  struct Dependencies {
    corvex::SharedCorvex database;
    config::Config config;
    std::filesystem::path git_data_path;
    std::shared_ptr<HeldEvents> purgatory;
    std::shared_ptr<DeletionService> deletion;         // optional
    std::shared_ptr<StateReevaluation> reevaluation;   // optional
    // Private mode: whether an author is a member (the live member set);
    // empty when private mode is off.
    std::function<bool(const platform::nostr::PublicKey&)> private_member;
  };

  explicit AnnouncementPolicy(Dependencies deps) : deps_(std::move(deps)) {}

  boost::asio::awaitable<platform::relay::PolicyResult> handle(platform::nostr::Event event) const;

  // The newest stored announcement of (owner, identifier).
  boost::asio::awaitable<std::expected<std::optional<platform::nostr::Event>, std::string>> db_announcement(
      const platform::nostr::PublicKey& owner, std::string identifier) const;

  // "<git data>/<npub>/<identifier>.git"
  std::filesystem::path view_path(const events::RepositoryAnnouncement& announcement) const;
  // Blocking: creates the thin view when it does not exist yet.
  static std::expected<void, std::string> ensure_bare_repository(const std::filesystem::path& git_data_path,
                                                                 const events::RepositoryAnnouncement& announcement);

  boost::asio::awaitable<std::expected<void, std::string>> add_to_purgatory(const platform::nostr::Event& event) const;
  void replace_purgatory_announcement(const platform::nostr::Event& event,
                                      const events::RepositoryAnnouncement& announcement) const;
  boost::asio::awaitable<void> remove_purgatory_announcement(const platform::nostr::PublicKey& owner,
                                                             std::string identifier) const;

 private:
  // HeldNewer: purgatory holds a newer version, which this one must not
  // replace.
  enum class Route { AcceptService, AcceptMaintainer, AcceptArchive, Purgatory, HeldNewer, Refuse };
  struct Decision {
    Route route;
    std::string message;  // for Refuse
  };

  boost::asio::awaitable<Decision> choose_route(const platform::nostr::Event& event) const;
  boost::asio::awaitable<bool> maintainer_check(const platform::nostr::Event& event, const std::string& identifier) const;
  bool operator_list_refuses(const events::RepositoryAnnouncement& announcement) const;
  boost::asio::awaitable<std::expected<void, std::string>> ensure_view(
      const events::RepositoryAnnouncement& announcement) const;

  Dependencies deps_;
};

}  // namespace vesk::nostr::policy
