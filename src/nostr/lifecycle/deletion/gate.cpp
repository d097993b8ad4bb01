// The admission gate: stored deletion requests and requests to vanish refuse
// later copies of what they cover.
#include <algorithm>

#include "platform/base/log.hpp"
#include "platform/nostr/filter.hpp"
#include "platform/nostr/kinds.hpp"
#include "platform/nostr/nip62.hpp"
#include "platform/nostr/tags.hpp"
#include "src/nostr/lifecycle/deletion/deletion_service.hpp"
#include "src/outbound/policy.hpp"

namespace vesk::nostr::lifecycle::deletion {

namespace {

namespace asio = boost::asio;
namespace pn = platform::nostr;
using platform::relay::PolicyResult;

constexpr const char* kTarget = "vesk_quorl::deletion";

// A request covers what was created at or before it.
bool covers_time(const pn::Event& request, const pn::Event& event) { return request.created_at >= event.created_at; }

bool names_id(const pn::Event& request, const pn::EventId& id) {
  auto ids = pn::event_id_tags(request.tags);
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool names_coordinate(const pn::Event& request, const pn::Coordinate& c) {
  auto coordinates = pn::coordinate_tags(request.tags);
  return std::find(coordinates.begin(), coordinates.end(), c) != coordinates.end();
}

struct Stage {
  std::string what;
  std::string error;
};

}  // namespace

DeletionService::DeletionService(DeletionContext context)
    : context_(std::move(context)), policy_(context_), service_address_(context_.config.service_address()) {}

bool DeletionService::vanish_targets_this_relay(const pn::Event& request) const {
  for (const auto& tag : request.tags) {
    if (tag.size() < 2 || tag[0] != "relay") continue;
    if (tag[1] == pn::kAllRelays) return true;
    if (outbound::url_matches_service(tag[1], service_address_, true)) return true;
  }
  return false;
}

asio::awaitable<std::optional<PolicyResult>> DeletionService::gate(const pn::Event& event) {
  // Archival mode: requests are kept but their targets stay admissible.
  if (context_.config.deletion_request_disrespector) co_return std::nullopt;
  std::optional<Stage> failed;

  // Deletion requests of the same author naming the event's id.
  {
    pn::Filter by_id;
    by_id.add_kind(pn::kinds::kDeletion).add_author(event.pubkey).add_tag('e', event.id.hex());
    auto found = co_await context_.database->query(std::move(by_id));
    if (!found) {
      failed = Stage{"looking up deletion requests by id", found.error().display()};
    } else {
      for (const auto& r : *found)
        if (covers_time(r, event) && names_id(r, event.id))
          co_return platform::relay::policy_refuse("blocked", std::string(kDeletedMessage));
    }
  }

  // ... or naming its coordinate (replaceable and addressable kinds).
  if (!failed) {
    if (auto c = pn::coordinate(event)) {
      pn::Filter by_coordinate;
      by_coordinate.add_kind(pn::kinds::kDeletion).add_author(event.pubkey).add_tag('a', c->to_string());
      if (c->identifier.empty())
        by_coordinate.add_tag('a', std::to_string(c->kind) + ":" + c->pubkey.hex());
      auto found = co_await context_.database->query(std::move(by_coordinate));
      if (!found) {
        failed = Stage{"looking up deletion requests by coordinate", found.error().display()};
      } else {
        for (const auto& r : *found)
          if (covers_time(r, event) && names_coordinate(r, *c))
            co_return platform::relay::policy_refuse("blocked", std::string(kDeletedMessage));
      }
    }
  }

  // A request to vanish of the author that names this relay.
  if (!failed) {
    pn::Filter vanish;
    vanish.add_kind(pn::kinds::kRequestToVanish).add_author(event.pubkey);
    auto found = co_await context_.database->query(std::move(vanish));
    if (!found) {
      failed = Stage{"looking up requests to vanish", found.error().display()};
    } else {
      for (const auto& r : *found)
        if (covers_time(r, event) && vanish_targets_this_relay(r))
          co_return platform::relay::policy_refuse("blocked", std::string(kVanishedMessage));
    }
  }

  if (failed) {
    VESK_LOG_ERROR(kTarget, "Deletion-request admission gate failed while " + failed->what,
                   platform::log::field("event_id", event.id.hex()), platform::log::field("error", failed->error));
    co_return platform::relay::policy_refuse("error", "internal error " + failed->what + ": " + failed->error);
  }
  co_return std::nullopt;
}

asio::awaitable<platform::Result<bool>> DeletionService::admits(const pn::Event& event) {
  auto gated = co_await gate(event);
  co_return !gated.has_value();
}

}  // namespace vesk::nostr::lifecycle::deletion
