/*
 * Decides whether a push may go ahead, and prepares its command list for git. authorize_push
 * parses the commands and splits them by ref prefix: refs/nostr/ refs are checked one by one
 * against their events, and the rest go together to the state check. Results gather in local
 * lists, and the placeholders are written to purgatory last, so a refused push records none of
 * them. normalize_applied_ref_updates stands apart: it edits the packets of a body by comparing
 * them with the refs it is given and touches no store.
 */
#include "src/authorization/authorize_push.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/base/log.hpp"
#include "src/authorization/nostr_refs.hpp"
#include "src/git/protocol/pkt_line.hpp"

namespace vesk::git::authorization {

namespace pn = platform::nostr;

namespace {

constexpr const char* kTarget = "vesk_quorl::git";
constexpr std::string_view kNostrPrefix = "refs/nostr/";

// A pull-request ref that no event speaks for yet; it becomes a placeholder
// once the whole push is authorised.
struct PlaceholderRef {
  std::string event_id;
  std::string commit;
};

// Linear search, so first-seen order is kept and a ref named twice in one push yields one entry.
void add_unique(std::vector<std::string>& v, const std::string& s) {
  if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(s);
}

}  // namespace

// The strings and the path are taken by value, so the coroutine frame owns them across each
// co_await; body, db and purgatory are borrowed and must outlive it.
boost::asio::awaitable<std::expected<AuthorizationResult, std::string>> authorize_push(
    std::string owner_hex, std::string identifier, std::filesystem::path view, std::string_view body,
    corvex::Corvex& db, purgatory::Purgatory& purgatory) {
  VESK_LOG_DEBUG(kTarget, fmt::format("Authorizing push for {} owned by {} via database query", identifier, owner_hex));
  // Parsed before anything else: the placeholders recorded at the end need the key itself, not its
  // hex text.
  auto owner = pn::PublicKey::from_hex(owner_hex);
  if (!owner) co_return AuthorizationResult::denied(fmt::format("Invalid repository owner key {}", owner_hex));

  std::vector<RefUpdate> updates = parse_pushed_refs(body);
  VESK_LOG_DEBUG(kTarget, fmt::format("Parsed {} refs from push request", updates.size()));
  for (const auto& u : updates) VESK_LOG_DEBUG(kTarget, fmt::format("  {} {} -> {}", u.ref_name, u.old_oid, u.new_oid));

  std::vector<RefUpdate> nostr_updates, other_updates;
  // Each update is moved out, so the entries left in updates are spent from here on and must not
  // be read again.
  for (auto& u : updates) (u.ref_name.starts_with(kNostrPrefix) ? nostr_updates : other_updates).push_back(std::move(u));

  std::vector<pn::Event> pr_events;
  std::vector<std::string> pending;
  std::vector<PlaceholderRef> placeholders;
  if (!nostr_updates.empty()) {
    VESK_LOG_DEBUG(kTarget, fmt::format("Found {} refs/nostr/ refs - validating and collecting from purgatory",
                                        nostr_updates.size()));
    for (const auto& u : nostr_updates) {
      // One refused ref refuses the whole push. The refs before it have only filled local lists,
      // so returning here drops them.
      NostrRefPreValidation v = co_await pre_validate_refs_nostr_push(u.ref_name, u.new_oid, db, purgatory, nullptr);
      if (auto* no = std::get_if<NostrRefPreValidation::Refused>(&v.outcome)) {
        VESK_LOG_WARN(kTarget, fmt::format("refs/nostr/ validation failed: {}", no->reason));
        co_return AuthorizationResult::denied(std::move(no->reason));
      }
      if (auto* known = std::get_if<NostrRefPreValidation::KnownEvent>(&v.outcome)) {
        // An accepted event leaves nothing to wait for, so its ref stays out of pending.
        if (known->accepted) continue;
        // Held in purgatory: the event authorises the ref but is not
        // accepted yet, so the pushed history waits with it.
        pr_events.push_back(std::move(known->event));
      } else {
        // The event id is the ref name after the 11-character prefix: refs/nostr/ab12 gives ab12.
        placeholders.push_back({u.ref_name.substr(kNostrPrefix.size()), u.new_oid});
      }
      add_unique(pending, u.ref_name);
    }
  }

  AuthorizationResult result;
  // A push without any commands leaves both lists empty and takes the else branch, so the state
  // check decides it.
  if (other_updates.empty() && !nostr_updates.empty()) {
    // Nothing outside refs/nostr/ moves, so no state event is needed: each
    // pull-request ref stands on its own event.
    result.authorized = true;
    result.reason = "Push accepted: refs/nostr/ refs checked against their pull-request events";
  } else {
    VESK_LOG_DEBUG(kTarget, fmt::format("Found {} non-refs/nostr/ refs - checking state authorization",
                                        other_updates.size()));
    auto state = co_await get_state_authorization_for_selected_repo(owner_hex, identifier, view, other_updates, db,
                                                                    purgatory);
    if (!state) {
      VESK_LOG_DEBUG(kTarget, fmt::format("Authorization check failed for {}: {}", identifier, state.error()));
      co_return std::unexpected(std::move(state.error()));
    }
    result = std::move(*state);
    if (!result.authorized) {
      VESK_LOG_DEBUG(kTarget, fmt::format("Push rejected for {}: {}", identifier, result.reason));
      co_return result;
    }
  }

  // Added only now because the state check replaces result as a whole; anything put in it earlier
  // would be lost.
  for (auto& e : pr_events) result.purgatory_events.push_back(std::move(e));
  for (const auto& ref : pending) add_unique(result.pending, ref);
  for (const auto& p : placeholders) purgatory.add_standard_pr_placeholder(p.event_id, p.commit, *owner, identifier);
  VESK_LOG_DEBUG(kTarget, fmt::format("Push authorized for {} - {} maintainers, {} purgatory events: {}", identifier,
                                      result.maintainers.size(), result.purgatory_events.size(), result.reason));
  co_return result;
}

// Copies lazily: out stays empty until the first rewrite, and a body with nothing to rewrite is
// returned as it came.
std::string normalize_applied_ref_updates(std::string_view body, const CurrentRefs& current) {
  std::string out;
  bool changed = false;
  std::size_t pos = 0;
  // A flush or a malformed packet ends the command section.
  while (auto packet = protocol::data_packet_at(body, pos)) {
    const std::string_view payload = packet->payload;
    std::string rewritten;
    if (!payload.starts_with("push-cert")) {
      auto u = parse_ref_line(payload);
      if (u && !u->ref_name.starts_with(kNostrPrefix) && u->old_oid != u->new_oid) {
        // With the ref already at B, the command "A B refs/heads/main" becomes "B B
        // refs/heads/main".
        auto at = current.find(u->ref_name);
        if (at != current.end() && at->second == u->new_oid) {
          // Keep everything after the old id (new id, name, capabilities).
          rewritten = u->new_oid + std::string(payload.substr(u->old_oid.size()));
        }
      }
    }
    if (!rewritten.empty()) {
      // The first rewrite copies all packets before this one in one go; later packets are appended
      // one at a time.
      if (!changed) out.assign(body.substr(0, pos));
      changed = true;
      // The four hex digits count themselves: a 60-byte payload gives 64, written 0040.
      out += fmt::format("{:04x}", rewritten.size() + 4);
      out += rewritten;
    } else if (changed) {
      out.append(body.substr(pos, packet->end - pos));
    }
    pos = packet->end;
  }
  if (!changed) return std::string(body);
  // pos now stands where the loop stopped, so the flush and whatever follows it, pack data
  // included, are copied byte for byte.
  out.append(body.substr(pos));
  return out;
}

}  // namespace vesk::git::authorization
