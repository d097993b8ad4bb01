// Coordinate deletion: every stored version of one of the author's own
// replaceable or addressable coordinates up to a cutoff, through the
// fail-safe delete path; after an announcement, the state events of an
// identifier that no announcement anchors any more.
#include "platform/base/log.hpp"
#include "platform/nostr/kinds.hpp"
#include "src/nostr/lifecycle/deletion/policy.hpp"

namespace vesk::nostr::lifecycle::deletion {

namespace asio = boost::asio;
namespace pn = platform::nostr;
using platform::log::field;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::nostr::lifecycle::deletion::archival";

}  // namespace

// Builds a filter for the coordinate and a holding record that describes it, archives the
// repository first when the coordinate is an announcement, then hands both to
// archive_and_delete_filter. A coordinate that is refused gives an empty outcome, with neither a
// failure nor a skip counted.
asio::awaitable<DeletionOutcome> DeletionPolicy::delete_coordinate_from_main_db(std::string coordinate,
                                                                                pn::PublicKey author,
                                                                                std::uint64_t cutoff,
                                                                                HoldingSource source,
                                                                                ArchivedIds& archived) {
  auto parsed = parse_coordinate(coordinate);
  // Another author's coordinate, or a kind with no versions to replace ("5:"
  // would undo the author's requests, "1:" delete all their notes).
  if (!parsed || parsed->author != author || !(pn::is_replaceable(parsed->kind) || pn::is_addressable(parsed->kind)))
    co_return DeletionOutcome{};

  pn::Filter filter;
  // The until bound is inclusive: with a cutoff of 1000, a version created at 1000 goes and one
  // created at 1001 stays.
  filter.add_kind(parsed->kind).add_author(author).with_until(cutoff);
  // Without the tag, an addressable filter would match the author's events of that kind under
  // every identifier. Replaceable kinds have one coordinate per author and need no tag.
  if (pn::is_addressable(parsed->kind)) filter.add_tag('d', parsed->identifier);

  HoldingMetadata holding;
  holding.coordinate = coordinate;
  holding.identifier = parsed->identifier;
  holding.owner_pubkey = author.hex();
  // Holds the cutoff of the deletion, not the clock time at which it runs.
  holding.deleted_at = cutoff;
  holding.source = source;

  if (parsed->kind == 30617) {
    const auto npub = owner_directory_component(author);
    std::string archive_owner = npub;
    std::string archive_identifier = parsed->identifier;
    // Archiving has to come before the events are deleted, so that a failure can still stop the
    // deletion.
    auto made = co_await ensure_repo_archive(std::move(archive_owner), std::move(archive_identifier), cutoff);
    holding.archive = std::move(made);
    // An empty archive alone does not tell a failure from a repository that was never there, so
    // the disk decides: if the repository exists the announcement is kept, and if not the deletion
    // goes on without an archive.
    if (!holding.archive && repo_exists_for_owner_and_identifier(npub, parsed->identifier)) {
      VESK_LOG_WARN(kTarget, "Skipping announcement deletion because git archival failed (fail-safe preservation)",
                    field("author", author.hex()), field("identifier", parsed->identifier),
                    field("op", "coordinate deletion"));
      DeletionOutcome skipped;
      // One skip stands for the whole coordinate, however many stored versions it has.
      skipped.skipped = 1;
      co_return skipped;
    }
  }
  std::string reason = "coordinate deletion";
  auto outcome = co_await archive_and_delete_filter(std::move(filter), std::move(holding), archived, std::move(reason));
  co_return outcome;
}

asio::awaitable<DeletionOutcome> DeletionPolicy::delete_announcement_coordinate_and_maybe_state(
    std::string coordinate, std::string identifier, pn::PublicKey author, std::uint64_t cutoff, HoldingSource source,
    ArchivedIds& archived) {
  // The announcement has to go first, because the second step asks the database which
  // announcements remain. If this step skipped or failed, the announcement is still stored and so
  // keeps its states.
  auto outcome = co_await delete_coordinate_from_main_db(std::move(coordinate), author, cutoff, source, archived);
  auto states = co_await delete_repo_state_if_identifier_is_unanchored(std::move(identifier), cutoff, source, archived);
  outcome += states;
  co_return outcome;
}

asio::awaitable<DeletionOutcome> DeletionPolicy::delete_repo_state_if_identifier_is_unanchored(std::string identifier,
                                                                                               std::uint64_t cutoff,
                                                                                               HoldingSource source,
                                                                                               ArchivedIds& archived) {
  DeletionOutcome outcome;
  pn::Filter anchors;
  // Neither author nor time is limited: an announcement of the same identifier by anyone, even one
  // newer than the cutoff, keeps the states.
  anchors.add_kind(30617).add_tag('d', identifier);
  auto remaining = co_await context_.database->query(std::move(anchors));
  if (!remaining) {
    VESK_LOG_WARN(kTarget, "Cascade deletion: failed to check remaining announcements for identifier",
                  field("error", remaining.error().display()), field("identifier", identifier));
    // An unanswered query counts as a failure and deletes nothing, since an anchor may still
    // exist.
    outcome.failures = 1;
    co_return outcome;
  }
  if (!remaining->empty()) co_return outcome;
  pn::Filter states;
  // Also without author or until, so states from every author go, including those newer than the
  // cutoff: with a cutoff of 1000, a state created at 1500 is taken too.
  states.add_kind(30618).add_tag('d', identifier);
  // Coordinate and owner stay unset because the matching states can belong to several authors; the
  // identifier is what ties them together.
  HoldingMetadata holding;
  holding.identifier = identifier;
  holding.deleted_at = cutoff;
  holding.source = source;
  std::string reason = "unanchored state deletion";
  outcome = co_await archive_and_delete_filter(std::move(states), std::move(holding), archived, std::move(reason));
  co_return outcome;
}

}  // namespace vesk::nostr::lifecycle::deletion
