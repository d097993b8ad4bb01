/*
 * Decides what a pushed refs/nostr/ ref may do, given what is known about the event id in its
 * name. The id is parsed first, then looked up in the database and, if nothing is stored there, in
 * purgatory. A found event must agree with the pushed commit and the contributor scope; without an
 * event, the outcome depends on whether a placeholder exists and whose scope it carries. Nothing
 * is recorded here.
 */
#include "src/authorization/nostr_refs.hpp"

#include <fmt/format.h>

#include "platform/base/log.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/authorization/fetch_with_purgatory.hpp"

namespace vesk::git::authorization {

namespace pn = platform::nostr;

namespace {

constexpr const char* kTarget = "vesk_quorl::git";
constexpr std::string_view kNostrPrefix = "refs/nostr/";

// Tags without a value are passed over, so callers may read element 1 of the result.
const pn::Tag* first_tag(const pn::Tags& tags, std::string_view name) {
  for (const auto& t : tags)
    if (t.size() >= 2 && t[0] == name) return &t;
  return nullptr;
}

// The identifier part of the first announcement address among the "a" tags.
std::string first_a_tag_identifier(const pn::Tags& tags) {
  // From "30617:ab:repo" the prefix is cut, leaving "ab:repo", and the part after the next colon,
  // "repo", is returned. Later colons stay in the identifier. The result only fills the mismatch
  // message; the decision is made by event_references_identifier.
  for (const auto& t : tags) {
    if (t.size() < 2 || t[0] != "a" || !t[1].starts_with("30617:")) continue;
    std::string_view rest = std::string_view(t[1]).substr(6);
    if (auto colon = rest.find(':'); colon != std::string_view::npos) return std::string(rest.substr(colon + 1));
  }
  return {};
}

bool lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_zero_oid(std::string_view oid) { return !oid.empty() && oid.find_first_not_of('0') == std::string_view::npos; }

NostrRefPreValidation refused(std::string reason) {
  return NostrRefPreValidation{NostrRefPreValidation::Refused{std::move(reason)}};
}

}  // namespace

// The reasons are sentence endings: the caller puts "PR event" and the id in front of them.
std::optional<std::string> describe_known_event_mismatch(const pn::Event& event, std::string_view pushed_commit,
                                                         const PrsScope* scope) {
  const auto* c = first_tag(event.tags, "c");
  const std::string commit = c ? (*c)[1] : std::string("(none)");
  // The commit is compared in owner and contributor repositories alike. Deleting the ref of an
  // event that names a real commit also fails here, since the pushed id is then all zeros.
  if (!c || commit != pushed_commit)
    return fmt::format("specifies commit {}, but push contains {}", commit, pushed_commit);
  if (!scope) return std::nullopt;
  if (event.pubkey != scope->submitter)
    return fmt::format("is signed by {} which does not match /prs/ submitter {}", event.pubkey.hex(),
                       scope->submitter.hex());
  if (!purgatory::Purgatory::event_references_identifier(event.tags, scope->identifier))
    return fmt::format("has a-tag identifier {} which does not match /prs/ identifier {}",
                       first_a_tag_identifier(event.tags), scope->identifier);
  // One matching URL in any clone tag is enough, and each tag may carry several from element 1 on.
  // Without a names_endpoint function the tags are skipped, because calling an empty std::function
  // throws, and the event is then refused.
  bool named = false;
  for (const auto& t : event.tags) {
    if (t.size() < 2 || t[0] != "clone" || !scope->names_endpoint) continue;
    for (std::size_t i = 1; i < t.size() && !named; ++i) named = scope->names_endpoint(t[i]);
    if (named) break;
  }
  if (!named)
    return fmt::format("has no `clone` tag naming this relay's /prs/{}/{}.git endpoint",
                       pn::encode_npub(scope->submitter), scope->identifier);
  return std::nullopt;
}

boost::asio::awaitable<NostrRefPreValidation> pre_validate_refs_nostr_push(std::string ref_name, std::string new_oid,
                                                                          corvex::Corvex& db,
                                                                          const purgatory::Purgatory& purgatory,
                                                                          const PrsScope* scope) {
  if (!ref_name.starts_with(kNostrPrefix)) co_return refused(fmt::format("ref {} is outside refs/nostr/", ref_name));
  const std::string_view id_text = std::string_view(ref_name).substr(kNostrPrefix.size());
  // Lower case only: the ref must carry the id as every other part of the
  // system spells it, or its placeholder could never be expired.
  auto id = pn::EventId::from_hex(id_text);
  if (!id || !lower_hex(id_text)) co_return refused(fmt::format("Invalid event ID format in ref: {}", ref_name));
  const std::string id_hex = id->hex();

  // Three results are possible: a failed query, no event, or an event. The first two go on to
  // purgatory. A stored event settles the matter by itself, even when it does not fit the push.
  auto stored = co_await get_pr_event_by_id(db, *id);
  if (!stored) {
    VESK_LOG_WARN(kTarget, fmt::format("DB query for {} failed (treating as not-found): {}", id_hex, stored.error()));
  } else if (*stored) {
    if (auto why = describe_known_event_mismatch(**stored, new_oid, scope))
      co_return refused(fmt::format("PR event {} {}", id_hex, *why));
    co_return NostrRefPreValidation{NostrRefPreValidation::KnownEvent{std::move(**stored), true}};
  }

  // An entry without an event is a placeholder left by an earlier push.
  auto held = purgatory.find_pr(id_hex);
  if (held && held->event) {
    if (auto why = describe_known_event_mismatch(*held->event, new_oid, scope))
      co_return refused(fmt::format("PR event {} (purgatory) {}", id_hex, *why));
    co_return NostrRefPreValidation{NostrRefPreValidation::KnownEvent{std::move(*held->event), false}};
  }
  // No event speaks for the ref: in an owner repository a deletion would
  // let any pusher remove a pull-request ref. A contributor repository is
  // open to every pusher anyway, and its placeholder refs may go again; the
  // caller records no placeholder for a deletion.
  if (is_zero_oid(new_oid) && !scope)
    co_return refused(fmt::format("ref {} cannot be deleted: no pull-request event authorises it", ref_name));
  if (!held) co_return NostrRefPreValidation{NostrRefPreValidation::Unknown{}};
  const auto& placed = held->prs_scope;
  // Scopes conflict only when both sides have one and they differ in submitter or identifier. A
  // placeholder recorded without a scope fits any push, and a push without a scope fits any
  // placeholder.
  const bool compatible = !scope || !placed ||
                          (placed->submitter == scope->submitter && placed->identifier == scope->identifier);
  if (!compatible)
    co_return refused(fmt::format("ref refs/nostr/{} pre-registered under a different /prs/ scope ({}/{})", id_hex,
                                  placed->submitter.hex(), placed->identifier));
  co_return NostrRefPreValidation{NostrRefPreValidation::ExistingPlaceholder{}};
}

}  // namespace vesk::git::authorization
