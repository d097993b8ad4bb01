/*
 * Turns the commands of a git push into an accept or deny decision. The body is parsed into ref
 * updates, the repository's announcements give the owner's maintainers, and the push must then
 * either change nothing or match a state event that one of them signed and that waits in
 * purgatory. The chosen state must also be the newest known one, and every ref is checked against
 * what it declares. The coroutine at the end gathers the data and the current refs, then leaves
 * the decision to one synchronous function. Denials carry a reason for the pusher.
 */
#include "src/authorization/push.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "platform/nostr/types.hpp"
#include "src/authorization/fetch_with_purgatory.hpp"
#include "src/authorization/latest_state.hpp"
#include "src/git/commands.hpp"
#include "src/git/protocol/pkt_line.hpp"

namespace vesk::git::authorization {

namespace pn = platform::nostr;
namespace ev = nostr::events;
using purgatory::helpers::kZeroOid;

namespace {

constexpr const char* kTarget = "vesk_quorl::git";

bool pushable_ref(std::string_view name) {
  return name.starts_with("refs/heads/") || name.starts_with("refs/tags/") || name.starts_with("refs/nostr/");
}

AuthorizationResult accepted(std::string reason, std::vector<std::string> maintainers) {
  AuthorizationResult r;
  r.authorized = true;
  r.reason = std::move(reason);
  r.maintainers = std::move(maintainers);
  return r;
}

// Zero also takes the "s", as in "0 events".
std::string plural(std::size_t n) { return n == 1 ? "" : "s"; }

// The newest state of the maintainers among the stored ones and those held,
// when it is newer than `candidate`; nothing when `candidate` is the newest.
std::optional<std::string> newer_state_than(const ev::RepositoryState& candidate,
                                            const std::vector<std::string>& maintainers, const RepositoryData& data,
                                            const purgatory::Purgatory& purgatory, std::string_view identifier) {
  // Stored states come first and held ones are appended, so an index below the stored count means
  // a stored state. Held events that do not parse are left out.
  std::vector<ev::RepositoryState> known = data.states;
  const std::size_t stored = known.size();
  for (auto& entry : purgatory.find_state(identifier))
    if (auto parsed = ev::RepositoryState::from_event(std::move(entry.event))) known.push_back(std::move(*parsed));
  if (is_latest_authorized_state(candidate, maintainers, known)) return std::nullopt;
  // Not null here: without any authorized state the check above would already have returned.
  const auto* newest = latest_authorized_state(known, maintainers);
  // With two stored states and one held, offset 2 means held and offsets 0 and 1 mean stored. The
  // pointer leads into the vector, so nothing may be added to it after the lookup. A state that is
  // both stored and held is reported as held, because the last copy wins.
  const bool held = static_cast<std::size_t>(newest - known.data()) >= stored;
  return fmt::format("Matching state event {} in purgatory is outdated: newer state event {} from an authorized "
                     "publisher is {}",
                     candidate.event.id.hex(), newest->event.id.hex(), held ? "in purgatory" : "stored");
}

std::expected<void, std::string> check_declared(std::string_view kind, std::string_view name, std::string_view new_oid,
                                                const std::string* declared) {
  // Null means that the state does not declare the name at all, which gets its own message.
  if (!declared) return std::unexpected(fmt::format("{} {} push rejected: not announced in state event", kind, name));
  if (*declared != new_oid)
    return std::unexpected(fmt::format("{} {} push rejected: expected commit {}, got {}", kind, name, *declared, new_oid));
  return {};
}

}  // namespace

AuthorizationResult AuthorizationResult::denied(std::string reason) {
  AuthorizationResult r;
  r.reason = std::move(reason);
  return r;
}

std::optional<RefUpdate> parse_ref_line(std::string_view line) {
  // In the git protocol the first command carries the client's capabilities after a NUL. "old new
  // refs/heads/main", NUL, "report-status" must yield the ref name refs/heads/main alone.
  if (auto nul = line.find('\0'); nul != std::string_view::npos) line = line.substr(0, nul);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return std::nullopt;
  auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return std::nullopt;
  RefUpdate u{std::string(line.substr(0, sp1)), std::string(line.substr(sp1 + 1, sp2 - sp1 - 1)),
              std::string(line.substr(sp2 + 1))};
  // Two spaces in a row leave the new id empty, so such a line is refused rather than shifted by
  // one field.
  if (u.old_oid.empty() || u.new_oid.empty() || u.ref_name.empty()) return std::nullopt;
  return u;
}

std::vector<RefUpdate> parse_pushed_refs(std::string_view body) {
  std::vector<RefUpdate> out;
  // A flush or a malformed packet ends the commands.
  // A plain loop: g++ 12 ends the condition variable of a `for` before its
  // increment reads it.
  std::size_t pos = 0;
  while (auto packet = protocol::data_packet_at(body, pos)) {
    pos = packet->end;
    // These lines may stand among the commands but update no ref. Other lines that do not parse
    // are dropped as well, so the result can be empty for a body that is not;
    // authorize_state_updates deals with that case.
    if (packet->payload.starts_with("push-cert") || packet->payload.starts_with("shallow ")) continue;
    if (auto u = parse_ref_line(packet->payload)) out.push_back(std::move(*u));
  }
  VESK_LOG_DEBUG(kTarget, fmt::format("Parsed {} refs from pkt-line format", out.size()));
  return out;
}

std::expected<void, std::string> validate_push_refs(const std::vector<RefUpdate>& updates,
                                                    const ev::RepositoryState& state) {
  auto find_branch = [&](std::string_view name) -> const std::string* {
    // The last declaration of a repeated name counts, as in state matching.
    const std::string* found = nullptr;
    for (const auto& b : state.branches)
      if (b.name == name) found = &b.commit;
    return found;
  };
  auto find_tag = [&](std::string_view name) -> const std::string* {
    const std::string* found = nullptr;
    for (const auto& t : state.tags)
      if (t.name == name) found = &t.commit;
    return found;
  };
  for (const auto& u : updates) {
    VESK_LOG_DEBUG(kTarget, fmt::format("Validating push: {} {} -> {}", u.ref_name, u.old_oid, u.new_oid));
    std::string_view ref = u.ref_name;
    const bool branch = ref.starts_with("refs/heads/"), tag = ref.starts_with("refs/tags/");
    // A deletion passes once the state has stopped declaring the name. The offsets are the prefix
    // lengths: 11 for "refs/heads/" and 10 for "refs/tags/". Deletions have no commit to compare,
    // so they skip the checks below.
    if (u.new_oid == kZeroOid) {
      if ((branch && find_branch(ref.substr(11))) || (tag && find_tag(ref.substr(10))))
        return std::unexpected(fmt::format("Cannot delete ref still declared in state: {}", ref));
      continue;
    }
    if (branch) {
      auto r = check_declared("Branch", ref.substr(11), u.new_oid, find_branch(ref.substr(11)));
      if (!r) return r;
    } else if (tag) {
      auto r = check_declared("Tag", ref.substr(10), u.new_oid, find_tag(ref.substr(10)));
      if (!r) return r;
    } else if (ref.starts_with("refs/nostr/")) {
      // Only the form of the id is checked here; whether an event with that id exists or fits the
      // commit is not looked at.
      auto id = ref.substr(11);
      if (id.size() != 64 || !pn::EventId::from_hex(id))
        return std::unexpected(fmt::format("Invalid event ID format in ref: {}. Expected valid nostr event ID.", ref));
    } else {
      // Only events authorise refs, and they name branches, tags and
      // pull-request refs only.
      return std::unexpected(
          fmt::format("Ref {} push rejected: only refs/heads/, refs/tags/ and refs/nostr/ refs may be pushed", ref));
    }
  }
  return {};
}

AuthorizationResult authorize_state_updates(std::string_view owner_hex, std::string_view identifier,
                                            const RepositoryData& data, const CurrentRefs& current,
                                            const std::vector<RefUpdate>& updates, purgatory::Purgatory& purgatory) {
  // Comes before everything else because the no-op path below accepts without calling
  // validate_push_refs. One ref outside the three namespaces denies the whole push.
  for (const auto& u : updates)
    if (!pushable_ref(u.ref_name))
      return AuthorizationResult::denied(fmt::format(
          "Ref {} push rejected: only refs/heads/, refs/tags/ and refs/nostr/ refs may be pushed", u.ref_name));

  if (data.announcements.empty()) return AuthorizationResult::denied("No repository announcement found");
  auto by_owner = collect_state_maintainers_by_coordinate(data.announcements);
  // A missing entry and an empty list are told apart, so that the pusher learns whether the
  // announcement is absent or merely grants nobody authority.
  auto it = by_owner.find(std::string(owner_hex));
  if (it == by_owner.end())
    return AuthorizationResult::denied(
        fmt::format("No repository announcement found for selected coordinate {}", owner_hex));
  std::vector<std::string> maintainers = it->second;
  if (maintainers.empty()) return AuthorizationResult::denied("No authorized maintainers found");
  VESK_LOG_DEBUG(kTarget, fmt::format("Found {} authorized maintainers for repository {} (selected coordinate: {})",
                                      maintainers.size(), identifier, owner_hex));

  // A command is a no-op only when it moves a ref to where the view already
  // has it; an all-zero command would make git delete the ref.
  const bool all_noop = !updates.empty() && std::all_of(updates.begin(), updates.end(), [&](const RefUpdate& u) {
    // If the view has main at X, the command X to X is a no-op. If the view has main at Y or lacks
    // it, the same command needs a held state like any other. The emptiness test above matters
    // because all_of is true for an empty list, and a push without parsed refs would otherwise be
    // accepted here.
    if (u.old_oid != u.new_oid || u.new_oid == kZeroOid) return false;
    auto c = current.find(u.ref_name);
    return c != current.end() && c->second == u.new_oid;
  });
  if (all_noop) {
    VESK_LOG_DEBUG(kTarget, fmt::format("All pushed refs unchanged (old_oid == new_oid) for {} through selected "
                                        "coordinate {}, accepting without purgatory check",
                                        identifier, owner_hex));
    return accepted("Push accepted: all refs already at desired state (no-op)", std::move(maintainers));
  }

  // Refers to the maintainers list itself, so it must not be called once that list has been moved
  // into a result.
  auto is_maintainer = [&](const pn::PublicKey& k) {
    return std::find(maintainers.begin(), maintainers.end(), k.hex()) != maintainers.end();
  };

  auto matches = purgatory.find_matching_states(identifier, updates, current);
  if (!matches.empty()) {
    VESK_LOG_DEBUG(kTarget, fmt::format("Found {} matching state event(s) in purgatory", matches.size()));
    std::vector<pn::Event> authorised;
    // Matching looks at refs, not at who may sign, so events of other authors are removed before
    // the newest is picked.
    for (auto& e : matches)
      if (is_maintainer(e.pubkey)) authorised.push_back(std::move(e));
    if (authorised.empty()) {
      VESK_LOG_DEBUG(kTarget, "Purgatory events found but none from authorized authors");
      return AuthorizationResult::denied("No matching state event found in purgatory from authorized publishers");
    }
    // With "is newer" as the ordering, the minimum is the newest event: of created_at 10 and 20 it
    // picks 20, and at equal times the smaller id.
    pn::Event best = *std::min_element(authorised.begin(), authorised.end(), event_is_newer);
    auto parsed = ev::RepositoryState::from_event(best);
    if (!parsed) VESK_LOG_WARN(kTarget, fmt::format("Failed to parse purgatory event {} as RepositoryState", best.id.hex()));
    // A held state moves refs only while it is the newest its maintainers
    // signed: an older one, matched because its author's clock is behind,
    // would put the view behind a state that promotion then never undoes.
    ev::RepositoryState judged;
    // Stands in when the event does not parse. The comparison reads only the event's time and id,
    // so the other fields may stay empty.
    judged.event = best;
    // Has to run before the next step moves the maintainers away. Stored states count too, so a
    // held state loses to a newer one that has already been stored.
    if (auto outdated = newer_state_than(parsed ? *parsed : judged, maintainers, data, purgatory, identifier)) {
      VESK_LOG_DEBUG(kTarget, *outdated);
      return AuthorizationResult::denied(std::move(*outdated));
    }
    AuthorizationResult r = accepted("Authorized by state event in purgatory", std::move(maintainers));
    if (parsed) r.state = std::move(*parsed);
    VESK_LOG_DEBUG(kTarget, fmt::format("Authorized by state event {} from purgatory (author: {})", best.id.hex(),
                                        best.pubkey.hex()));
    // An announcement that itself waits in purgatory should not expire while pushes for it arrive.
    // If the owner key does not parse, only the extension is skipped.
    if (auto owner = pn::PublicKey::from_hex(owner_hex); owner) {
      if (purgatory.extend_announcement_expiry(*owner, identifier, purgatory::entry_lifetime()))
        VESK_LOG_DEBUG(kTarget, "Extended purgatory announcement expiry due to git push authorization");
    }
    // Moves the event out, so the log lines that read it stand above. The list tells the caller
    // which held event carried the decision.
    r.purgatory_events.push_back(std::move(best));
    // The state is only held: what the push brings waits with it.
    for (const auto& u : updates)
      if (u.new_oid != kZeroOid && std::find(r.pending.begin(), r.pending.end(), u.ref_name) == r.pending.end())
        r.pending.push_back(u.ref_name);
    if (r.state) {
      VESK_LOG_DEBUG(kTarget, fmt::format("Validating against state with {} branches", r.state->branches.size()));
      // validate_push_refs would pass an empty list, having nothing to check, so a push from which
      // no ref could be read is denied here when the state declares branches.
      if (updates.empty() && !r.state->branches.empty()) {
        VESK_LOG_DEBUG(kTarget, "No refs parsed from push request but state event has branches - rejecting");
        return AuthorizationResult::denied("Failed to parse refs from push request - cannot validate against state");
      }
      // The first ref that fails denies the whole push, and the accepted result built above is
      // dropped.
      if (auto v = validate_push_refs(updates, *r.state); !v) {
        VESK_LOG_WARN(kTarget, fmt::format("Ref validation failed: {}", v.error()));
        return AuthorizationResult::denied(fmt::format("Ref validation failed: {}", v.error()));
      }
      VESK_LOG_DEBUG(kTarget, "Ref validation passed");
    }
    return r;
  }

  // From here on every path denies; the rest only finds the most helpful reason.
  auto held = purgatory.find_state(identifier);
  if (held.empty()) {
    VESK_LOG_DEBUG(kTarget, fmt::format("No state events found in purgatory for {}", identifier));
    return AuthorizationResult::denied("No state events in purgatory");
  }
  VESK_LOG_DEBUG(kTarget, fmt::format("Found {} state event(s) in purgatory for {} but none match the push",
                                      held.size(), identifier));
  // Counts the held states signed by maintainers. If it stays zero the message blames the signers,
  // otherwise the content. Only the first mismatch is quoted to the pusher; the others go to the
  // debug log.
  std::size_t by_maintainers = 0;
  std::optional<std::string> first_reason;
  for (const auto& entry : held) {
    if (!is_maintainer(entry.event.pubkey)) continue;
    ++by_maintainers;
    auto why = purgatory::helpers::diagnose_state_mismatch(entry.event, updates, current);
    if (why) {
      VESK_LOG_DEBUG(kTarget, fmt::format("State event {} from authorized author {} doesn't match push: {}",
                                          entry.event.id.hex(), entry.event.pubkey.hex(), *why));
      if (!first_reason) first_reason = *why;
    }
  }
  if (by_maintainers == 0)
    return AuthorizationResult::denied(
        fmt::format("{} state event{} in purgatory but none from authorized publishers", held.size(), plural(held.size())));
  return AuthorizationResult::denied(fmt::format(
      "{} state event{} in purgatory from authorized publisher{} but doesn't match push{}", by_maintainers,
      plural(by_maintainers), plural(by_maintainers), first_reason ? fmt::format(" ({})", *first_reason) : ""));
}

// The strings, path and updates are taken by value and live in the coroutine frame. The database
// and purgatory are references and must outlive the awaitable.
boost::asio::awaitable<std::expected<AuthorizationResult, std::string>> get_state_authorization_for_selected_repo(
    std::string owner_hex, std::string identifier, std::filesystem::path view, std::vector<RefUpdate> updates,
    corvex::Corvex& db, purgatory::Purgatory& purgatory) {
  auto data = co_await fetch_repository_data_with_purgatory(db, purgatory, identifier);
  // An error means the repository data could not be loaded, which the caller sees as something
  // other than a denial.
  if (!data) co_return std::unexpected(data.error());
  // Listing refs blocks, so it runs through run_blocking instead of on the coroutine's own thread.
  // The job holds its own copy of the path.
  auto list_job = [view] { return git::list_refs(view); };
  auto refs = co_await platform::async::run_blocking(std::move(list_job));
  // Left empty, it also rules out the no-op path, which needs to find each ref here.
  CurrentRefs current;
  // A listing failure leaves no current refs: nothing pushed then matches
  // more than the updates alone.
  if (refs)
    for (auto& [name, oid] : *refs) current.insert_or_assign(std::move(name), std::move(oid));
  // An ordinary call without suspension points, so this coroutine does not yield between the
  // purgatory lookups that the decision combines.
  AuthorizationResult result = authorize_state_updates(owner_hex, identifier, *data, current, updates, purgatory);
  co_return result;
}

}  // namespace vesk::git::authorization
