/*
 * Admits an event when one of its tags points at something stored, or when something stored points
 * at it. The tags are sorted into coordinates and event ids, which are looked for in the memory of
 * known events and then in the database, whose finds feed that memory. One path turns the outcome
 * into an acceptance or a refusal; another asks the same question while earlier events still wait
 * to be saved, and a third stops after the memory.
 */
#include "src/nostr/policy/related_event_policy.hpp"

#include "platform/base/log.hpp"
#include "platform/nostr/filter.hpp"
#include "platform/nostr/tags.hpp"

namespace vesk::nostr::policy {

namespace {

namespace pn = platform::nostr;

constexpr const char* kTarget = "vesk_quorl::policy";

}  // namespace

// The downcast reads the member, as the parameter has been moved from by then. This needs
// database_ to be declared before known_.
RelatedEventPolicy::RelatedEventPolicy(corvex::SharedCorvex database)
    : database_(std::move(database)), known_(corvex::downcast<corvex::KnownEvents>(database_)) {}

EventReferences RelatedEventPolicy::extract_reference_tags(const pn::Event& event) {
  EventReferences refs;
  append_reference_tags(event, refs);
  return refs;
}

void RelatedEventPolicy::append_reference_tags(const pn::Event& event, EventReferences& refs) {
  for (const auto& tag : event.tags) {
    // A usable tag has a one-letter name and a value; longer names and tags without a value are
    // skipped.
    if (tag.size() < 2 || tag[0].size() != 1) continue;
    const char name = tag[0][0];
    const std::string& value = tag[1];
    const bool has_colon = value.find(':') != std::string::npos;
    if (name == 'a' || name == 'A') {
      if (has_colon) refs.coordinates.push_back(value);
    } else if (name == 'e' || name == 'E' || name == 'q') {
      // A "q" tag may carry either form: "30618:pubkey:tool" has a colon and goes to the
      // coordinates, while a plain id goes to the event ids. An "e" tag goes to the id parser
      // whatever it holds.
      if (name == 'q' && has_colon) {
        refs.coordinates.push_back(value);
      } else if (auto id = pn::parse_event_id_tag(value)) {
        refs.event_ids.push_back(*id);
      }
    }
  }
}

namespace {

void log_accepted(const pn::Event& event, const std::string& label, const std::string& why) {
  VESK_LOG_DEBUG(kTarget, "Accepted " + label + " event " + event.id.hex() + ": " + why);
}

}  // namespace

// The pairs point at the strings inside `refs`, so `refs` must outlive the result and its
// coordinates must not be changed meanwhile.
std::vector<std::pair<const std::string*, pn::Coordinate>> RelatedEventPolicy::coordinates_of(
    const EventReferences& refs) {
  // A coordinate that does not read names nothing that could be stored.
  std::vector<std::pair<const std::string*, pn::Coordinate>> coordinates;
  for (const auto& text : refs.coordinates)
    if (auto coordinate = pn::Coordinate::parse(text)) coordinates.emplace_back(&text, std::move(*coordinate));
  return coordinates;
}

bool RelatedEventPolicy::known_in(const pn::Event& event, const EventReferences& refs,
                                  const std::vector<std::pair<const std::string*, pn::Coordinate>>& coordinates,
                                  const std::string& label) const {
  // Without a KnownEvents store there is no memory to ask. False therefore means "not known", not
  // "not stored".
  if (!known_) return false;
  for (const auto& [text, c] : coordinates)
    if (known_->holds_address(c.kind, c.pubkey, c.identifier)) {
      log_accepted(event, label, "references accepted repository " + *text);
      return true;
    }
  for (const auto& id : refs.event_ids)
    if (known_->holds_event(id)) {
      log_accepted(event, label, "references accepted event " + id.hex());
      return true;
    }
  return false;
}

bool RelatedEventPolicy::references_known(const pn::Event& event, const std::string& label) const {
  if (!known_) return false;
  const auto refs = extract_reference_tags(event);
  return known_in(event, refs, coordinates_of(refs), label);
}

// The reference parameters are used again after each suspension, so the caller has to keep them
// alive until the lookup has been awaited to its end.
boost::asio::awaitable<RelatedEventPolicy::Lookup> RelatedEventPolicy::look_up(
    const pn::Event& event, const EventReferences& refs, const std::string& label,
    const platform::relay::PendingSaves* ahead) const {
  auto accepted = [&](const std::string& why) {
    log_accepted(event, label, why);
    return Lookup{Lookup::Found, {}};
  };
  const auto coordinates = coordinates_of(refs);
  // What is known to be stored answers first, without a read, unless a
  // request not stored yet may take some of it out.
  const bool any = !ahead || ahead->empty();
  if ((!ahead || !ahead->has_requests()) && known_in(event, refs, coordinates, label))
    co_return Lookup{Lookup::Found, {}};

  // One read per coordinate, one for all the ids; what they find is
  // remembered unless the store lost events meanwhile.
  for (const auto& [text, c] : coordinates) {
    // Read before the query and handed over with its result. Taken after the wait, it would
    // already include a loss that happened during the read, and a vanished event could be
    // remembered as stored.
    const std::uint64_t seen = known_ ? known_->generation() : 0;
    pn::Filter filter;
    filter.add_kind(c.kind).add_author(c.pubkey).add_tag('d', c.identifier).with_limit(1);
    auto found = co_await database_->query(std::move(filter));
    // A failed read ends the lookup at once, even if a later reference might have been found, so
    // the caller can tell "unknown" from "absent".
    if (!found) co_return Lookup{Lookup::Failed, found.error().display()};
    if (!found->empty()) {
      if (known_) known_->found(found->front(), seen);
      // When `any` is false, `ahead` is not null. An address whose author has a request waiting is
      // no ground for admission, so the loop goes on to the next coordinate.
      if (any || !ahead->requested_by(c.pubkey)) co_return accepted("references accepted repository " + *text);
    }
  }
  // Without this guard an event with no id references would send a filter that carries nothing but
  // a limit.
  if (!refs.event_ids.empty()) {
    const std::uint64_t seen = known_ ? known_->generation() : 0;
    pn::Filter filter;
    for (const auto& id : refs.event_ids) filter.add_id(id);
    // Ahead of earlier saves a version one of them may take out is no
    // ground (a newer version at its address, a request of its author):
    // then every id is read, for one that none of them takes out.
    filter.with_limit(any ? 1 : refs.event_ids.size());
    auto found = co_await database_->query(std::move(filter));
    if (!found) co_return Lookup{Lookup::Failed, found.error().display()};
    // For three ids the read returns at most one event when nothing is waiting, and up to three
    // otherwise; the first that no waiting event may take out admits.
    for (const auto& e : *found) {
      if (known_) known_->found(e, seen);
      if (any || !ahead->may_take_out(e)) co_return accepted("references accepted event " + e.id.hex());
    }
  }

  if (!ahead) {
    const std::string id_hex = event.id.hex();
    // Each letter needs a count of its own, because tag conditions within one filter must all
    // match. One referring event is enough, hence the limit of 1.
    for (char letter : {'e', 'E', 'q'}) {
      pn::Filter filter;
      filter.add_tag(letter, id_hex).with_limit(1);
      auto found = co_await database_->count(std::move(filter));
      if (!found) co_return Lookup{Lookup::Failed, found.error().display()};
      if (*found > 0) co_return accepted("referenced by accepted event");
    }
  }
  co_return Lookup{Lookup::NotFound, {}};
}

// `label` is taken by value so that it lives in the coroutine across the lookup, which holds it by
// reference.
boost::asio::awaitable<platform::relay::PolicyResult> RelatedEventPolicy::handle(const pn::Event& event,
                                                                                std::string label) const {
  const auto refs = extract_reference_tags(event);
  auto found = co_await look_up(event, refs, label, nullptr);
  if (found.outcome == Lookup::Found) co_return platform::relay::policy_accept();
  const std::string id_hex = event.id.hex();
  // Kept apart from the orphan refusal: a failed read proves nothing about the references, so the
  // sender gets the "error" prefix instead of "restricted".
  if (found.outcome == Lookup::Failed) {
    VESK_LOG_WARN(kTarget,
                  "Database query failed for " + label + " " + id_hex + ", rejecting (fail-secure): " + found.error);
    co_return platform::relay::policy_refuse(std::string(kQueryFailedPrefix), "Database query failed: " + found.error);
  }
  // The counts are of references as extracted, before coordinates are parsed.
  VESK_LOG_INFO(kTarget, "Rejected orphan " + label + " event " + id_hex + " (kind=" + std::to_string(event.kind) +
                             ", pubkey=" + event.pubkey.hex() + "): no references to accepted repos or events (checked " +
                             std::to_string(refs.coordinates.size()) + " addressable, " +
                             std::to_string(refs.event_ids.size()) + " event refs)");
  co_return platform::relay::policy_refuse(std::string(kOrphanPrefix),
                                           label + " event must reference an accepted repository or accepted event");
}

boost::asio::awaitable<bool> RelatedEventPolicy::references_stored(
    const pn::Event& event, std::string label, const platform::relay::PendingSaves& earlier) const {
  // The temporary reference list lives until the awaited lookup has ended, which the pointers
  // taken into it need.
  auto found = co_await look_up(event, extract_reference_tags(event), label, &earlier);
  // A failed read and a missing reference both give false, so false is no reason to refuse.
  co_return found.outcome == Lookup::Found;
}

}  // namespace vesk::nostr::policy
