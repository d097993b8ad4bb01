// Superseded-version capture: before a new announcement or state event is
// stored, every stored version it replaces is kept in the
// replaceable-history store, so that deleting the new one can fall back.
#include "platform/base/log.hpp"
#include "platform/nostr/filter.hpp"
#include "platform/nostr/tags.hpp"
#include "src/nostr/lifecycle/deletion/deletion_service.hpp"

namespace vesk::nostr::lifecycle::deletion {

namespace asio = boost::asio;
namespace pn = platform::nostr;
using platform::log::field;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::nostr::lifecycle::deletion::service";

// Whether `newer` replaces `stored` under the replaceable rules: a later
// creation time, or the same time and the smaller id.
bool supersedes(const pn::Event& newer, const pn::Event& stored) {
  if (newer.created_at != stored.created_at) return newer.created_at > stored.created_at;
  return stored.id > newer.id;
}

}  // namespace

std::optional<std::string> DeletionService::event_coordinate(const pn::Event& event) {
  auto c = pn::coordinate(event);
  if (!c) return std::nullopt;
  return std::to_string(c->kind) + ":" + c->pubkey.hex() + ":" + c->identifier;
}

asio::awaitable<void> DeletionService::capture_superseded_replaceable_history(const pn::Event& event) {
  if (event.kind != 30617 && event.kind != 30618) co_return;
  if (!context_.history) co_return;
  auto coordinate = event_coordinate(event);
  if (!coordinate) co_return;
  auto identifier = identifier_from_event(event);
  if (!identifier) {
    VESK_LOG_WARN(kTarget, "Skipping history capture for addressable event without d tag",
                  field("event_id", event.id.hex()), field("kind", event.kind));
    co_return;
  }
  pn::Filter versions;
  versions.add_kind(event.kind).add_author(event.pubkey).add_tag('d', *identifier);
  auto stored = co_await context_.database->query(std::move(versions));
  if (!stored) {
    VESK_LOG_WARN(kTarget, "Failed querying existing events for history capture",
                  field("error", stored.error().display()), field("event_id", event.id.hex()),
                  field("coordinate", *coordinate));
    co_return;
  }
  for (const auto& version : *stored) {
    if (version.id == event.id || !supersedes(event, version)) continue;
    pn::Event superseded = version;
    std::string at = *coordinate;
    auto archived = co_await context_.history->archive_superseded_event(std::move(superseded), event.id, std::move(at));
    if (!archived)
      VESK_LOG_WARN(kTarget, "Failed to archive superseded replaceable/addressable event",
                    field("error", archived.error().display()), field("superseded_event_id", version.id.hex()),
                    field("replaced_by", event.id.hex()), field("coordinate", *coordinate));
  }
}

}  // namespace vesk::nostr::lifecycle::deletion
