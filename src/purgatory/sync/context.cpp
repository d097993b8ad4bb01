/*
 * Gathers the git objects that held events refer to and fetches them from remote servers with
 * budgeted git commands. One fetch pass works out what is missing, vets the URL, lists the
 * remote's refs, fetches the advertised tips together and the rest one by one, then checks on disk
 * what arrived. The repair path runs the same pass in the Integrity role and repeats it while the
 * budget defers it. Passes share the domain budget and, under residual_mu_, a per-URL memory of
 * refused objects and the last counts. Disk work goes through run_blocking, so the coroutines do
 * not block on it.
 */
#include "src/purgatory/sync/context.hpp"

#include <algorithm>
#include <functional>
#include <system_error>
#include <utility>

#include "platform/async/runtime.hpp"
#include "platform/async/timer.hpp"
#include "platform/base/log.hpp"
#include "platform/nostr/nip19.hpp"
#include "platform/process/run.hpp"
#include "src/authorization/fetch.hpp"
#include "src/authorization/fetch_with_purgatory.hpp"
#include "src/git/commands.hpp"
#include "src/git/history.hpp"
#include "src/git/ids.hpp"
#include "src/git/names.hpp"
#include "src/git/storage/git_leftovers.hpp"
#include "src/git/storage/local_git_storage.hpp"
#include "src/git/storage/write_lease.hpp"
#include "src/metrics/lifecycle.hpp"
#include "src/nostr/events/state.hpp"
#include "src/private/nip98.hpp"
#include "src/purgatory/sync/functions.hpp"

namespace vesk::purgatory::sync {

namespace asio = boost::asio;
namespace lg = platform::log;
namespace fs = std::filesystem;
using platform::async::run_blocking;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::purgatory::sync::context";

// "<root>/<owner>/<identifier>.git" -> identifier.
std::optional<std::string> identifier_of_view(const fs::path& repo, const fs::path& root) {
  auto rel = repo.lexically_normal().lexically_relative(root.lexically_normal());
  std::vector<fs::path> parts(rel.begin(), rel.end());
  // A trailing slash leaves an empty last element: "npub/foo.git/" under the root splits into
  // "npub", "foo.git" and "", and still gives "foo".
  if (parts.size() == 3 && parts[2].empty()) parts.pop_back();
  // A repository beside the root also has two parts, "..", "foo.git", so the count alone would let
  // it through.
  if (parts.size() != 2 || parts[0] == "..") return std::nullopt;
  std::string name = parts[1].string();
  // The name needs at least one character before ".git"; a bare ".git" has no identifier.
  if (name.size() <= 4 || !name.ends_with(".git")) return std::nullopt;
  return name.substr(0, name.size() - 4);
}

// "<root>/.quorl/families/<format>/<identifier>.git" -> identifier.
std::optional<std::string> identifier_of_family(const fs::path& repo, const fs::path& root) {
  auto rel = repo.lexically_normal().lexically_relative(root.lexically_normal());
  std::vector<fs::path> parts(rel.begin(), rel.end());
  if (parts.size() == 5 && parts[4].empty()) parts.pop_back();
  // Exactly four parts: ".quorl/families/<format>/foo.git" gives "foo", while a path deeper inside
  // the family repository gives nothing.
  if (parts.size() != 4 || parts[0] != ".quorl" || parts[1] != "families") return std::nullopt;
  std::string name = parts[3].string();
  if (name.size() <= 4 || !name.ends_with(".git")) return std::nullopt;
  return name.substr(0, name.size() - 4);
}

// A fetch has ended, and nothing of its process group runs any more
// (Child::wait ends the group of a git that did not end well): what the
// fetches that failed left in the object directory goes once the last one
// that wrote there beside it has ended.
asio::awaitable<void> end_fetch_write(git::storage::DirectObjectWrite write, bool failed, std::string url) {
  // The write record is moved into the job, so it is used up there. The result of the cleanup is
  // dropped: it does not change the outcome of the fetch.
  auto job = [write = std::move(write), failed, url = std::move(url)]() mutable {
    (void)git::storage::end_direct_object_write(write, failed, "git fetch " + url);
  };
  co_await run_blocking(std::move(job));
}

// Order does not matter, because the ids are sorted first: {b, a} and {a, b} both hash "a\nb\n".
// The value is compared only within the running process, so std::hash need not be stable across
// builds.
std::uint64_t fingerprint_of(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  std::string joined;
  for (const auto& id : ids) joined += id + "\n";
  return std::hash<std::string>{}(joined);
}

// Makes captured git output fit for log fields and error messages: lossy UTF-8 conversion, then
// trailing newlines, carriage returns and spaces removed.
std::string trimmed_text(std::string_view bytes) {
  std::string s = platform::process::lossy_utf8(bytes);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Tells a remote that refuses one object id from a remote that fails as a whole. It matches git's
// own error wording; callers fall back or remember the id on true, and record a remote failure on
// false.
bool tip_vanished(std::string_view stderr_text) {
  return stderr_text.find("not our ref") != std::string_view::npos ||
         stderr_text.find("Server does not allow request for unadvertised object") != std::string_view::npos;
}

std::string bracketed(const outbound::IpAddress& a) {
  return a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
}

}  // namespace

// Builds "host:port:addr,addr". Host h, port 443 and addresses a, b, a give "h:443:a,b":
// duplicates are dropped and the first order is kept. IPv6 addresses are bracketed, because their
// colons would otherwise run into the separators, and so is a host that is itself an IPv6 address.
// With no addresses the entry would end after the port colon; the fetch pass does not call it
// then.
std::string pinning_entry(const outbound::ResolvedTarget& target) {
  std::string host = target.host;
  if (target.address && target.address->is_v6()) host = "[" + host + "]";
  std::string entry = host + ":" + std::to_string(target.port) + ":";
  std::vector<std::string> seen;
  for (const auto& a : target.addresses) {
    std::string text = bracketed(a);
    if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
    if (!seen.empty()) entry += ",";
    entry += text;
    seen.push_back(std::move(text));
  }
  return entry;
}

// The plain form of a fetch: the same pass in the Primary role, so it reserves no command pair and
// is held to the residual limit per pass.
asio::awaitable<FetchedOids> SyncContext::fetch_oids(fs::path repo_path, std::string url,
                                                     std::vector<std::string> oids) {
  auto r = co_await fetch_oids_with_role(std::move(repo_path), std::move(url), std::move(oids), FetchRole::Primary);
  co_return r;
}

RealSyncContext::RealSyncContext(Purgatory purgatory, corvex::SharedCorvex database, SyncContextParts parts)
    : purgatory_(std::move(purgatory)), database_(std::move(database)), parts_(std::move(parts)) {
  // The policy has to carry this setting before the first fetch, since each pass asks the policy
  // about its URL.
  policy_.allow_non_global_targets = parts_.allow_non_global_targets;
}

// Index 0 of a tag is its name, so URLs start at index 1, and one "clone" tag may carry several.
// The set drops URLs that more than one event names.
std::set<std::string> RealSyncContext::collect_pr_clone_urls(const std::string& identifier) const {
  std::set<std::string> urls;
  for (const auto& entry : purgatory_.prs_naming_identifier(identifier)) {
    if (!entry.event) continue;
    for (const auto& tag : entry.event->tags)
      if (!tag.empty() && tag[0] == "clone")
        for (std::size_t i = 1; i < tag.size(); ++i)
          if (!tag[i].empty()) urls.insert(tag[i]);
  }
  VESK_LOG_DEBUG(kTarget, "Collected clone URLs from PR events in purgatory", lg::field("identifier", identifier),
                 lg::field("pr_clone_urls_count", urls.size()));
  return urls;
}

asio::awaitable<std::expected<git::authorization::RepositoryData, std::string>>
RealSyncContext::fetch_repository_data_with_purgatory(std::string identifier) {
  auto r = co_await git::authorization::fetch_repository_data_with_purgatory(*database_, purgatory_,
                                                                            std::move(identifier));
  co_return r;
}

// Joins the branch and tag commits of held state events with the commits of held PR entries. State
// events that do not parse are skipped. The values are not checked here; the fetch pass drops
// those that are not object ids.
std::set<std::string> RealSyncContext::collect_needed_oids(const std::string& identifier) const {
  std::set<std::string> oids;
  for (const auto& entry : purgatory_.find_state(identifier)) {
    auto state = nostr::events::RepositoryState::from_event(entry.event);
    if (!state) continue;
    for (const auto& b : state->branches) oids.insert(b.commit);
    for (const auto& t : state->tags) oids.insert(t.commit);
  }
  for (const auto& entry : purgatory_.prs_naming_identifier(identifier))
    if (!entry.commit.empty()) oids.insert(entry.commit);
  VESK_LOG_DEBUG(kTarget, "Collected needed OIDs from purgatory", lg::field("identifier", identifier),
                 lg::field("needed_oids_count", oids.size()));
  return oids;
}

// Asks for the whole history of the id, not just for the object, so a commit whose ancestors are
// absent counts as not here.
asio::awaitable<bool> RealSyncContext::history_complete(fs::path repo_path, std::string oid) {
  auto job = [repo = std::move(repo_path), oid = std::move(oid)] { return git::history_complete(repo, oid); };
  bool present = co_await run_blocking(std::move(job));
  co_return present;
}

bool RealSyncContext::has_pending_events(const std::string& identifier) const {
  return purgatory_.has_pending_events(identifier);
}

// Returns the first announcement, in the order given, whose repository path exists on disk;
// announcements whose path does not resolve are passed over.
asio::awaitable<std::optional<fs::path>> RealSyncContext::find_target_repo(
    std::vector<nostr::events::RepositoryAnnouncement> announcements) {
  auto job = [root = parts_.git_data_path, anns = std::move(announcements)]() -> std::optional<fs::path> {
    for (const auto& a : anns) {
      auto path = git::resolve_repo_path(root, a.owner_npub(), a.identifier);
      if (!path) continue;
      std::error_code ec;
      // With the error_code overload a filesystem error does not throw; the path counts as absent
      // and the next announcement is tried.
      if (fs::exists(*path, ec)) return path;
    }
    return std::nullopt;
  };
  auto found = co_await run_blocking(std::move(job));
  if (found) {
    VESK_LOG_DEBUG(kTarget, "Found existing repository for sync target", lg::field("repo_path", found->string()));
  } else {
    VESK_LOG_DEBUG(kTarget, "No existing repository found for sync target");
  }
  co_return found;
}

asio::awaitable<platform::Result<PromotionSummary>> RealSyncContext::process_newly_available_git_data(
    fs::path repo_path) {
  // The promote hook is optional. Without it the caller gets an Unsupported error and not an empty
  // summary, which could be taken for a pass that promoted nothing.
  if (!parts_.promote)
    co_return platform::fail("git-data promotion is not available", platform::ErrorKind::Unsupported);
  auto r = co_await parts_.promote(std::move(repo_path));
  co_return r;
}

// Yields a credential only when owner keys and a peer list are set and the URL's peer is on that
// list; for other URLs nothing is signed or logged. A signing failure on a listed peer is logged
// and the command runs unauthenticated. The caller owns `warned`, so a pass that builds several
// commands logs the failure once.
std::optional<std::string> RealSyncContext::credential_for(const std::string& url, bool& warned) const {
  if (!parts_.owner_keys || !parts_.quorl08_peers) return std::nullopt;
  auto key = private_::Quorl08Peers::peer_key(url);
  if (!key || !parts_.quorl08_peers->contains(*key)) return std::nullopt;
  auto fail_once = [&](const std::string& error) -> std::optional<std::string> {
    if (!warned)
      VESK_LOG_WARN(kTarget, "Failed to sign QUORL-08 credential; fetching unauthenticated", lg::field("url", url),
                    lg::field("error", error));
    warned = true;
    return std::nullopt;
  };
  auto root = private_::nip98::repository_root_from_fetch_url(url);
  if (!root) return fail_once("clone URL has no repository root");
  auto header = private_::nip98::repository_credential_header(*parts_.owner_keys, *root);
  if (!header) return fail_once(header.error().display());
  return std::move(*header);
}

// Returns the ids this URL has refused for the same needed set, as a copy, so what the running
// pass learns later does not change its own skip set. It also makes sure the URL has an entry with
// this fingerprint, which remember_not_available relies on.
std::set<std::string> RealSyncContext::residual_skip_set(const std::string& url, std::uint64_t fingerprint) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(residual_mu_);
  // Entries unused for the lifetime go first, so a remote is asked again after that time even when
  // the needed set has not changed.
  std::erase_if(residual_, [&](const auto& item) { return now - item.second.last_use >= kResidualMemoryLifetime; });
  if (auto it = residual_.find(url); it != residual_.end()) {
    it->second.last_use = now;
    // A changed needed set empties the memory. If {a, b} was needed and a was refused, then once b
    // has arrived the set is {a}, the fingerprint differs and a is asked for once more.
    if (it->second.fingerprint == fingerprint) return it->second.not_available;
    it->second.not_available.clear();
    it->second.fingerprint = fingerprint;
    return {};
  }
  // At the size bound the entry used longest ago makes room, so the map does not grow past
  // kResidualMemoryEntries.
  if (residual_.size() >= kResidualMemoryEntries) {
    auto oldest = std::min_element(residual_.begin(), residual_.end(), [](const auto& a, const auto& b) {
      return a.second.last_use < b.second.last_use;
    });
    residual_.erase(oldest);
  }
  residual_.emplace(url, ResidualEntry{now, fingerprint, {}});
  return {};
}

void RealSyncContext::remember_not_available(const std::string& url, std::uint64_t fingerprint,
                                             const std::string& oid) {
  std::lock_guard lock(residual_mu_);
  auto it = residual_.find(url);
  // The lock is not held between the two calls, so another pass may have evicted the entry or
  // reset it for a different needed set. The refusal is then dropped, since it would be filed
  // under the wrong set.
  if (it == residual_.end() || it->second.fingerprint != fingerprint) return;
  it->second.not_available.insert(oid);
  it->second.last_use = std::chrono::steady_clock::now();
}

// The counts come from the last pass that ran to its end; passes that return early with an error,
// or with nothing missing, leave the earlier counts in place.
RealSyncContext::PassCounts RealSyncContext::last_pass_counts() const {
  std::lock_guard lock(residual_mu_);
  return last_counts_;
}

// Runs one pass against one URL. The numbered steps depend on their order: the URL is vetted
// before git runs, and the family lease is taken before the object directory is chosen. Success
// does not mean that everything arrived; the caller must compare the returned ids with what it
// asked for.
asio::awaitable<FetchedOids> RealSyncContext::fetch_oids_with_role(fs::path repo_path, std::string url,
                                                                   std::vector<std::string> oids, FetchRole role) {
  auto fail_pass = [](std::string message) -> FetchedOids {
    return std::unexpected(GitCommandError{platform::Error(std::move(message)), std::nullopt});
  };
  const bool integrity = role == FetchRole::Integrity;

  // 1. What is missing: an object counts as here only with its whole
  // history, so what a fetch cut short left is asked for again. Ids that
  // are not object ids never reach git.
  auto missing_job = [repo = repo_path, oids]() {
    std::vector<std::string> missing;
    for (const auto& oid : oids)
      if (git::is_object_id(oid) && std::find(missing.begin(), missing.end(), oid) == missing.end() &&
          !git::history_complete(repo, oid))
        missing.push_back(oid);
    return missing;
  };
  std::vector<std::string> needed = co_await run_blocking(std::move(missing_job));
  if (needed.empty()) {
    VESK_LOG_DEBUG(kTarget, "All requested OIDs already exist locally", lg::field("url", url));
    // Ends before any vetting, lease or budget use. This returns the request as passed in, whereas
    // a full pass returns only those of the missing ids that arrived.
    co_return oids;
  }
  VESK_LOG_DEBUG(kTarget, "Fetching OIDs from remote server", lg::field("url", url),
                 lg::field("missing_count", needed.size()));

  // 2. Vet the target and pin git to the vetted addresses.
  auto vetted = co_await policy_.authorize_resolved(outbound::OutboundTargetKind::Git, url);
  if (!vetted) {
    VESK_LOG_WARN(kTarget, "Rejecting event-directed git fetch target", lg::field("url", url),
                  lg::field("reason", vetted.error()));
    co_return fail_pass("outbound target policy rejected git fetch target " + url + ": " + vetted.error());
  }
  std::optional<std::string> resolve_entry;
  // Without vetted addresses there is nothing to pin, and the option stays unset.
  if (!vetted->addresses.empty()) resolve_entry = pinning_entry(*vetted);

  // 3. Fetches into a thin view write into its family, under the family's
  // lease; so does one into the family itself (a repair of a family that no
  // view serves).
  git::storage::LocalGitStorage storage(parts_.git_data_path);
  auto family_job = [repo = repo_path, root = parts_.git_data_path,
                     storage]() -> std::optional<git::storage::FamilyKey> {
    // The view layout is tried first, then the family layout. Whichever matches must also agree
    // with the storage: a view must be a thin view of that family, and a family path must be the
    // family's own. Otherwise the result is empty and the fetch writes into the repository's own
    // object directory without a lease.
    auto view_identifier = identifier_of_view(repo, root);
    auto identifier = view_identifier ? view_identifier : identifier_of_family(repo, root);
    if (!identifier) return std::nullopt;
    auto format = git::storage::ObjectFormat::detect(repo);
    if (!format) return std::nullopt;
    auto key = git::storage::FamilyKey::make(*format, *identifier);
    if (!key) return std::nullopt;
    if (view_identifier ? !storage.is_thin_view(*key, repo)
                        : storage.family_repo_path(*key).lexically_normal() != repo.lexically_normal())
      return std::nullopt;
    return *key;
  };
  std::optional<git::storage::FamilyKey> family = co_await run_blocking(std::move(family_job));
  // Lives until the pass returns, so it spans the fetches as well as the tip updates in the last
  // steps.
  std::optional<git::storage::FamilyWriteLease> lease;
  if (family) {
    auto taken = co_await storage.write_lease(*family);
    if (!taken) co_return fail_pass("open family for git fetch: " + taken.error().display());
    lease.emplace(std::move(*taken));
  }
  std::optional<fs::path> object_dir;
  if (lease) object_dir = lease->objects_path;

  // 4.-5. Budget key and credential.
  const std::string domain = functions::extract_domain(url).value_or("unknown");
  bool credential_warned = false;
  // Called anew for each command, so each gets its own credential header. ls-remote passes false,
  // as it stores no objects. For a repair the "noop" negotiation keeps git from telling the server
  // what it has, since a local tip with an incomplete history would make the server leave out the
  // objects that are lacking.
  auto options = [&](bool writes_objects) {
    HardenedGitOptions o;
    o.resolve_entry = resolve_entry;
    o.authorization = credential_for(url, credential_warned);
    if (writes_objects) {
      o.object_directory = object_dir;
      if (integrity) o.negotiation_algorithm = "noop";
    }
    return o;
  };

  // 6. A repair holds both of its commands at once.
  std::optional<GitCommandReservation> reservation;
  if (integrity) {
    auto reserved = budget_.reserve_pair(domain);
    if (!reserved) {
      metrics::record_purgatory_git_deferred(kOpLsRemote, reserved.error().reason);
      // The error of the reservation has no retry time, so it is looked up here for the caller
      // that will wait on it.
      GitBudgetDeferred d{budget_.retry_after(domain), reserved.error().reason};
      co_return std::unexpected(GitCommandError::from_deferral(std::move(d)));
    }
    reservation.emplace(std::move(*reserved));
  }
  // Null outside a repair. With a reservation, ls-remote uses the first slot and the next fetch
  // the second; further fetches are admitted as ordinary commands.
  GitCommandReservation* held = reservation ? &*reservation : nullptr;

  // 7. List the remote's refs.
  std::set<std::string> advertised;
  {
    auto cmd = hardened_git_command(repo_path, options(false), {"ls-remote", url});
    auto listed =
        co_await run_budgeted_git_command(budget_, held, domain, kOpLsRemote, role, std::move(cmd), parts_.watchdog);
    if (!listed)
      co_return std::unexpected(std::move(listed).error().context("git ls-remote command error for " + url));
    // Only a git that ran and exited with an error is recorded against the remote; a command error
    // or a deferral above is not.
    if (!listed->status.success()) {
      std::string err = trimmed_text(listed->stderr_data);
      if (parts_.naughty_list) functions::record_remote_failure(*parts_.naughty_list, url, err, "ls-remote");
      co_return fail_pass("git ls-remote failed for " + url + ": " + err);
    }
    // A cut listing is not parsed at all. `advertised` stays empty, the batch step has no tips,
    // and the needed ids go through the one-by-one step.
    if (listed->stdout_truncated) {
      VESK_LOG_WARN(kTarget, "Git advertisement exceeded capture bound; using residual fetch path",
                    lg::field("url", url), lg::field("captured_bytes", listed->stdout_data.size()),
                    lg::field("total_bytes", listed->stdout_total));
    } else {
      advertised = functions::parse_advertised_oids(listed->stdout_data);
    }
  }

  // 8. What this remote already said it does not have, for the same needed set.
  const std::uint64_t fingerprint = fingerprint_of(needed);
  // Taken before the fetches, so the URL's entry exists when refusals are stored further down.
  const std::set<std::string> skip = residual_skip_set(url, fingerprint);

  PassCounts counts;
  counts.needed = needed.size();
  auto fetch_args = [&](const std::vector<std::string>& ids) {
    std::vector<std::string> args{"fetch", "--no-write-fetch-head", "--no-auto-maintenance", "--progress"};
    // A repair asks for the whole history of its tips, also where a ref
    // already names a tip whose history is incomplete: git would otherwise
    // take what that ref reaches as here.
    if (integrity) args.emplace_back("--refetch");
    args.push_back(url);
    args.insert(args.end(), ids.begin(), ids.end());
    return args;
  };
  // A fetch writes straight into the object directory: what one that fails
  // or is stopped leaves there goes at once, not at the next start.
  const fs::path written_objects = object_dir ? *object_dir : repo_path / "objects";
  auto run_fetch = [&](std::string_view operation,
                       const std::vector<std::string>& ids) -> asio::awaitable<GitResult<ObservedGitOutput>> {
    // The write is registered before git starts and ended after it has finished, whatever the
    // outcome, so that the cleanup can tell what this fetch left behind.
    auto begin = [objects = written_objects] { return git::storage::DirectObjectWrite::begin(objects); };
    auto write = co_await run_blocking(std::move(begin));
    auto cmd = hardened_git_command(repo_path, options(true), fetch_args(ids));
    auto fetched =
        co_await run_budgeted_git_command(budget_, held, domain, operation, role, std::move(cmd), parts_.watchdog);
    // A deferred command never ran.
    const bool failed = fetched ? !fetched->status.success() : !fetched.error().deferred;
    co_await end_fetch_write(std::move(write), failed, url);
    co_return fetched;
  };

  // 9. The advertised tips in one command.
  std::vector<std::string> tips;
  for (const auto& id : needed)
    if (advertised.contains(id)) tips.push_back(id);
  counts.advertised_tips = tips.size();
  if (!tips.empty()) {
    auto fetched = co_await run_fetch(kOpFetchBatch, tips);
    if (!fetched)
      co_return std::unexpected(std::move(fetched).error().context("git fetch command error for " + url));
    if (fetched->stderr_truncated)
      VESK_LOG_DEBUG(kTarget, "Git fetch stderr was truncated", lg::field("url", url),
                     lg::field("total_bytes", fetched->stderr_total));
    if (!fetched->status.success()) {
      std::string err = trimmed_text(fetched->stderr_data);
      // One vanished tip makes the whole batch fail although the others may still be there. The
      // pass goes on and asks for each separately, and the remote is not blamed.
      if (tip_vanished(err)) {
        VESK_LOG_DEBUG(kTarget,
                       "Advertised tip vanished between ls-remote and fetch - falling back to per-OID fetches",
                       lg::field("url", url), lg::field("error", err));
      } else {
        if (parts_.naughty_list) functions::record_remote_failure(*parts_.naughty_list, url, err, "fetch");
        co_return fail_pass("git fetch failed for " + url + ": " + err);
      }
    }
  }

  // 10. What is still missing, one object per command.
  std::optional<GitBudgetDeferred> deferral;
  for (const auto& id : needed) {
    auto present_job = [repo = repo_path, id] { return git::history_complete(repo, id); };
    // Checked again for each id, because the batch or an earlier single fetch may have brought
    // this history along.
    bool present = co_await run_blocking(std::move(present_job));
    if (present) continue;
    if (skip.contains(id)) {
      ++counts.residual_skipped;
      continue;
    }
    // Only commands that ran or failed to run count towards the limit; present, skipped and
    // deferred ids do not. A repair has no such limit, as it needs its objects now and not in a
    // later pass.
    if (!integrity && counts.residual_attempted >= kResidualFetchesPerPass) {
      metrics::record_purgatory_git_deferred(kOpFetchResidual, "pass_budget");
      break;
    }
    const std::vector<std::string> one{id};
    auto fetched = co_await run_fetch(kOpFetchResidual, one);
    if (!fetched) {
      if (fetched.error().deferred) {
        deferral = fetched.error().deferred;
        continue;
      }
      // A command that could not run uses up an attempt but says nothing about the object, so the
      // id is not remembered as refused.
      ++counts.residual_attempted;
      VESK_LOG_DEBUG(kTarget, "git fetch command error", lg::field("url", url), lg::field("oid", id),
                     lg::field("error", fetched.error().display()));
      continue;
    }
    ++counts.residual_attempted;
    if (fetched->stderr_truncated)
      VESK_LOG_DEBUG(kTarget, "Git fetch stderr was truncated", lg::field("url", url), lg::field("oid", id),
                     lg::field("total_bytes", fetched->stderr_total));
    // A good exit is not taken as proof; the check of histories on disk below decides what counts
    // as fetched.
    if (fetched->status.success()) continue;
    std::string err = trimmed_text(fetched->stderr_data);
    if (tip_vanished(err)) {
      ++counts.residual_missing;
      VESK_LOG_DEBUG(kTarget, "OID not available on remote", lg::field("url", url), lg::field("oid", id));
      // Only a refusal of the object is remembered. Other failures are recorded against the
      // remote, and the id stays open for the next pass.
      remember_not_available(url, fingerprint, id);
    } else if (parts_.naughty_list) {
      functions::record_remote_failure(*parts_.naughty_list, url, err, "fetch");
    }
  }

  // 11.-12. What arrived whole; the family keeps it alive and advertises
  // it (a ref is only ever written for a complete history).
  auto arrived_job = [repo = repo_path, needed] {
    // Judged by the histories on disk and not by exit codes, so an id also counts when another
    // writer supplied it meanwhile.
    std::vector<std::string> out;
    for (const auto& id : needed)
      if (git::history_complete(repo, id)) out.push_back(id);
    return out;
  };
  std::vector<std::string> fetched_ids = co_await run_blocking(std::move(arrived_job));
  counts.fetched = fetched_ids.size();
  if (lease) {
    // Each id is written under both prefixes, retained first. A failed update is only logged: the
    // objects are on disk, and the pass still reports the id as fetched.
    auto retain_job = [storage, key = lease->key, ids = fetched_ids] {
      for (const auto& id : ids) {
        if (auto r = storage.update_internal_tip(key, git::storage::kRetainedPrefix, "purgatory-fetch", id); !r)
          VESK_LOG_WARN(kTarget, "Failed to retain proactively fetched family tip",
                        lg::field("identifier", key.identifier()), lg::field("oid", id),
                        lg::field("error", r.error().display()));
        if (auto r = storage.update_internal_tip(key, git::storage::kBasesPrefix, "purgatory-fetch", id); !r)
          VESK_LOG_WARN(kTarget, "Failed to advertise proactively fetched family tip",
                        lg::field("identifier", key.identifier()), lg::field("oid", id),
                        lg::field("error", r.error().display()));
      }
    };
    co_await run_blocking(std::move(retain_job));
  }

  // 13.-14.
  VESK_LOG_INFO(kTarget, "Purgatory git fetch pass complete", lg::field("url", url),
                lg::field("needed", counts.needed), lg::field("advertised_tips", counts.advertised_tips),
                lg::field("residual_attempted", counts.residual_attempted),
                lg::field("residual_missing", counts.residual_missing),
                lg::field("residual_skipped", counts.residual_skipped), lg::field("fetched", counts.fetched));
  metrics::record_purgatory_git_fetch_pass(counts.advertised_tips, counts.residual_attempted, counts.residual_missing,
                                           counts.residual_skipped, counts.fetched);
  {
    std::lock_guard lock(residual_mu_);
    last_counts_ = counts;
  }
  // A repair must not take a deferred pass for a finished one, so the deferral is returned as an
  // error even when some objects arrived; those stay on disk. In the Primary role the caller
  // simply gets the shorter list.
  if (integrity && deferral) co_return std::unexpected(GitCommandError::from_deferral(std::move(*deferral)));
  co_return fetched_ids;
}

// Repeats whole passes until one ends without a deferral; there is no limit on the rounds.
// Progress is kept on disk: if a arrives and b is deferred, the next round finds only b missing. A
// success may still lack ids the remote did not supply.
asio::awaitable<platform::Result<std::vector<std::string>>> RealSyncContext::fetch_missing_oids(
    fs::path repo_path, std::string clone_url, std::vector<std::string> oids) {
  for (;;) {
    auto r = co_await fetch_oids_with_role(repo_path, clone_url, oids, FetchRole::Integrity);
    if (r) co_return std::move(*r);
    if (!r.error().deferred) co_return std::unexpected(std::move(r).error().error);
    // A deferral without a usable retry time still waits the floor.
    auto wait = r.error().deferred->wait_time();
    // The pass has returned by now, so neither its family lease nor its reserved slots are held
    // during the sleep.
    co_await platform::async::sleep_for(wait);
  }
}

// Reads accepted data only, leaving out what purgatory holds, and turns the plain error text into
// a Database error.
asio::awaitable<platform::Result<git::authorization::RepositoryData>>
RealSyncContext::accepted_repository_data_for_integrity(std::string identifier) {
  auto data =
      co_await git::authorization::fetch_repository_data_excluding_purgatory(*database_, std::move(identifier));
  if (!data) co_return platform::fail(data.error(), platform::ErrorKind::Database);
  co_return std::move(*data);
}

std::vector<platform::nostr::Event> RealSyncContext::held_state_events(const std::string& identifier) const {
  std::vector<platform::nostr::Event> out;
  for (auto& entry : purgatory_.find_state(identifier)) out.push_back(std::move(entry.event));
  return out;
}

git::authorization_integrity::HeldPrEntries RealSyncContext::held_pr_entries() const { return purgatory_.all_prs(); }

// Merges the clone URLs of the accepted announcements through a set, so the result is sorted and
// free of duplicates. It is empty when no announcement names one.
asio::awaitable<platform::Result<std::vector<std::string>>> RealSyncContext::accepted_clone_urls(
    std::string identifier) {
  auto data = co_await accepted_repository_data_for_integrity(std::move(identifier));
  if (!data) co_return platform::fail(std::move(data).error());
  std::set<std::string> urls;
  for (const auto& a : data->announcements) urls.insert(a.clone_urls.begin(), a.clone_urls.end());
  co_return std::vector<std::string>(urls.begin(), urls.end());
}

// Queries the database alone; PR entries still held in purgatory come from held_pr_entries.
asio::awaitable<platform::Result<std::vector<platform::nostr::Event>>>
RealSyncContext::accepted_pr_events_for_integrity() {
  platform::nostr::Filter filter;
  filter.add_kind(1618).add_kind(1619);
  auto events = co_await database_->query(std::move(filter));
  if (!events)
    co_return platform::fail("Database query failed: " + events.error().display(), platform::ErrorKind::Database);
  co_return std::vector<platform::nostr::Event>(events->begin(), events->end());
}

}  // namespace vesk::purgatory::sync
