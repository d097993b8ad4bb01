#include "src/nostr/policy/pr_event_policy.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/authorization/fetch.hpp"
#include "src/git/commands.hpp"
#include "src/git/history.hpp"
#include "src/git/ids.hpp"
#include "src/git/staging/promote.hpp"
#include "src/nostr/events/validate.hpp"
#include "src/nostr/policy/held_duplicate.hpp"
#include "src/nostr/policy/nip34_write_policy.hpp"
#include "src/promotion/process.hpp"
#include "src/quorl06/paths.hpp"
#include "src/quorl06/policy.hpp"

namespace vesk::nostr::policy {

namespace {

namespace pn = platform::nostr;
namespace fs = std::filesystem;
using platform::log::field;
using platform::relay::PolicyResult;

constexpr const char* kTarget = "vesk_quorl::policy::pr";

PolicyResult refuse(std::string message) { return platform::relay::policy_refuse(std::string(kPrRefusedPrefix), std::move(message)); }
PolicyResult failed(std::string message) { return platform::relay::policy_refuse(std::string(kPrFailedPrefix), std::move(message)); }

void log_parse_fail(const pn::Event& event, const std::string& reason) {
  const std::string repos = Nip34WritePolicy::extract_repos_from_pr_event(event).front();
  VESK_LOG_WARN(kTarget, "[PARSE_FAIL] kind=" + std::to_string(event.kind) + " event_id=" + event.id.hex().substr(0, 12) +
                             "... reason=\"git data check failed: " + reason + "\" repo=" + repos +
                             " npub=" + pn::encode_npub(event.pubkey));
}

// One repository that may hold the commit: an announced owner's view.
struct Candidate {
  fs::path path;
  std::string identifier;
  std::string owner_npub;
};

// The identifiers the event's "a" tags target, first occurrence first.
std::expected<std::vector<std::string>, std::string> target_identifiers(const pn::Event& event) {
  std::vector<std::string> out;
  for (const auto& tag : event.tags) {
    if (tag.size() < 2 || tag[0] != "a") continue;
    const std::string& value = tag[1];
    const auto first = value.find(':');
    const auto second = first == std::string::npos ? std::string::npos : value.find(':', first + 1);
    if (second == std::string::npos) return std::unexpected(std::string("Invalid repository reference format"));
    if (value.substr(0, first) != "30617") continue;
    auto third = value.find(':', second + 1);
    std::string identifier =
        value.substr(second + 1, third == std::string::npos ? std::string::npos : third - second - 1);
    if (identifier.empty()) continue;
    // Identifiers become path components below.
    if (!events::validate_identifier(identifier)) return std::unexpected(std::string("Invalid repository reference format"));
    if (std::find(out.begin(), out.end(), identifier) == out.end()) out.push_back(std::move(identifier));
  }
  if (out.empty()) return std::unexpected(std::string("No identifier in PR event"));
  return out;
}

}  // namespace

std::optional<std::string> PrEventPolicy::commit_of(const pn::Event& event) {
  for (const auto& tag : event.tags)
    if (tag.size() >= 2 && tag[0] == "c") return tag[1];
  return std::nullopt;
}

boost::asio::awaitable<std::expected<void, std::string>> PrEventPolicy::promote_staged_history(fs::path view,
                                                                                              std::string event_id,
                                                                                              std::string commit) {
  // A view that is not staged succeeds at once.
  auto promoted = co_await git::staging::promote_accepted(view, git::staging::Tip::make("refs/nostr/" + event_id, commit));
  if (!promoted) {
    VESK_LOG_ERROR(kTarget, "Cannot store PR history durably; event not accepted", field("event_id", event_id),
                   field("commit", commit), field("repo", view.string()), field("error", promoted.error().display()));
    co_return std::unexpected(std::string("PR history could not be stored durably"));
  }
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<bool, std::string>> PrEventPolicy::git_data_check(pn::Event event) const {
  const std::string id_hex = event.id.hex();
  auto commit_tag = commit_of(event);
  if (!commit_tag) co_return std::unexpected("PR event " + id_hex + " has no 'c' tag");
  const std::string commit = *commit_tag;
  auto identifiers = target_identifiers(event);
  if (!identifiers) co_return std::unexpected(identifiers.error());

  std::map<std::string, git::authorization::RepositoryData> data;
  std::vector<Candidate> candidates;
  for (const auto& identifier : *identifiers) {
    auto fetched = co_await git::authorization::fetch_repository_data_excluding_purgatory(*deps_.database, identifier);
    if (!fetched) co_return std::unexpected(fetched.error());
    const auto maintainers = git::authorization::collect_state_maintainers_by_coordinate(fetched->announcements);
    for (const auto& a : fetched->announcements) {
      if (!maintainers.contains(a.event.pubkey.hex())) continue;
      Candidate c{deps_.git_data_path / a.owner_npub() / (identifier + ".git"), identifier, a.owner_npub()};
      const bool seen = std::any_of(candidates.begin(), candidates.end(),
                                    [&](const Candidate& o) { return o.path == c.path; });
      if (!seen) candidates.push_back(std::move(c));
    }
    data.emplace(identifier, std::move(*fetched));
  }

  // Only existing views count; a stale "refs/nostr/<id>" naming another
  // commit is removed so that the ref can be made right.
  auto inspect = [&candidates, id_hex, commit] {
    std::vector<Candidate> present;
    for (auto& c : candidates) {
      std::error_code ec;
      if (!fs::is_directory(c.path, ec)) continue;
      auto checked = git::validate_nostr_ref(c.path, id_hex, commit);
      if (!checked)
        VESK_LOG_WARN(kTarget, "Failed to validate refs/nostr/" + id_hex + " in " + c.path.string() + ": " +
                                   checked.error());
      else if (*checked)
        VESK_LOG_INFO(kTarget, "Deleted mismatched refs/nostr/" + id_hex + " in " + c.path.string());
      present.push_back(c);
    }
    return present;
  };
  auto present = co_await platform::async::run_blocking(std::move(inspect));
  if (present.empty()) VESK_LOG_DEBUG(kTarget, "No repository paths found for PR event " + id_hex);

  auto& purgatory = *deps_.purgatory;
  if (auto held = purgatory.find_pr(event.id); held && !held->event) {
    if (held->commit != commit) {
      VESK_LOG_INFO(kTarget, "PR event " + id_hex + " supersedes placeholder: event expects commit " + commit +
                                 ", placeholder has " + held->commit);
    } else if (held->prs_scope) {
      const auto& scope = *held->prs_scope;
      // A scope whose identifier cannot name a contributor repository
      // (a tampered snapshot) matches nothing and has no ref to delete.
      const auto scoped_path = quorl06::paths::prs_repo_path(deps_.git_data_path, scope.submitter, scope.identifier);
      const fs::path prs_path = scoped_path.value_or(fs::path());
      const bool matches = scoped_path && scope.submitter == event.pubkey &&
                           std::find(identifiers->begin(), identifiers->end(), scope.identifier) != identifiers->end();
      if (!matches) {
        VESK_LOG_INFO(kTarget,
                      "Discarding scoped /prs/ PR placeholder — incoming event does not match URL submitter + identifier",
                      field("event_id", id_hex));
        auto drop = [prs_path, ref = "refs/nostr/" + id_hex] {
          std::error_code ec;
          if (prs_path.empty() || !fs::is_directory(prs_path, ec)) return git::TextResult<void>{};
          return git::delete_ref(prs_path, ref);
        };
        auto dropped = co_await platform::async::run_blocking(std::move(drop));
        if (!dropped)
          VESK_LOG_WARN(kTarget, "Failed to delete /prs/ ref while discarding scoped placeholder",
                        field("repo", prs_path.string()), field("error", dropped.error()));
        purgatory.remove_pr(event.id);
      } else {
        auto look = [prs_path, commit] { return git::commit_history_complete(prs_path, commit); };
        const bool pushed = co_await platform::async::run_blocking(std::move(look));
        if (pushed) {
          auto durable = co_await promote_staged_history(prs_path, id_hex, commit);
          if (!durable) co_return std::unexpected(durable.error());
          auto apply = [&event, commit, prs_path, &repo = data.at(scope.identifier), root = deps_.git_data_path,
                        &sync = deps_.sync] {
            return git::process::process_pr_with_git_data(event, commit, prs_path, repo, root, "", sync);
          };
          auto applied = co_await platform::async::run_blocking(std::move(apply));
          for (const auto& error : applied.errors) VESK_LOG_WARN(kTarget, "Error processing PR event", field("error", error));
          if (deps_.mirror_prs_pr_to_announced_repos)
            co_await deps_.mirror_prs_pr_to_announced_repos(prs_path, event, commit);
          purgatory.remove_pr(event.id);
          VESK_LOG_INFO(kTarget, "Promoted QUORL-06 PR event matching scoped /prs/ placeholder (git-first)",
                        field("event_id", id_hex), field("repo", prs_path.string()));
          co_return true;
        }
      }
    }
  }

  auto find = [&present, commit]() -> std::optional<Candidate> {
    for (const auto& c : present)
      if (git::commit_history_complete(c.path, commit)) return c;
    return std::nullopt;
  };
  auto found = co_await platform::async::run_blocking(std::move(find));
  if (!found) {
    VESK_LOG_DEBUG(kTarget, "No git data found for PR event " + id_hex + " with commit " + commit);
    co_return false;
  }
  VESK_LOG_DEBUG(kTarget, "Found commit " + commit + " in repository " + found->path.string());
  auto durable = co_await promote_staged_history(found->path, id_hex, commit);
  if (!durable) co_return std::unexpected(durable.error());
  auto apply = [&event, commit, source = *found, &repo = data.at(found->identifier), root = deps_.git_data_path,
                &sync = deps_.sync] {
    return git::process::process_pr_with_git_data(event, commit, source.path, repo, root, source.owner_npub, sync);
  };
  auto applied = co_await platform::async::run_blocking(std::move(apply));
  if (applied.errors.empty())
    VESK_LOG_INFO(kTarget, "Processed PR event with git data already available", field("identifier", found->identifier),
                  field("event_id", id_hex), field("repos_synced", applied.repos_synced),
                  field("refs_created", applied.refs_created));
  else
    for (const auto& error : applied.errors) VESK_LOG_WARN(kTarget, "Error processing PR event", field("error", error));
  purgatory.remove_pr(event.id);
  co_return true;
}

boost::asio::awaitable<PolicyResult> PrEventPolicy::admit(pn::Event event, bool synced) const {
  const std::string id_hex = event.id.hex();
  auto commit = commit_of(event);
  if (!commit) co_return refuse("PR event " + id_hex + " has no 'c' tag");
  // The commit reaches git argument vectors and purgatory: only an object
  // id is taken.
  if (!git::is_object_id(*commit)) co_return refuse("PR event " + id_hex + " has an invalid commit in its 'c' tag");

  auto& purgatory = *deps_.purgatory;
  if (auto held = purgatory.find_pr(event.id); held && held->event)
    co_return held_duplicate(kTarget, "PR event", event.id);
  // Before anything is read: a request recorded from here on is looked at
  // again right before the save of an event whose ref is made below.
  auto judged = [&, ticket = deps_.deletion ? deps_.deletion->request_ticket() : lifecycle::RequestTicket{}] {
    auto hold = std::make_shared<JudgedHold>();
    hold->ticket = ticket;
    return hold;
  };

  if (quorl06::policy::event_qualifies_for_pr_relaxation(event, deps_.config)) {
    auto result = co_await related_.handle(event, "PR");
    if (std::holds_alternative<platform::relay::PolicyAccept>(result)) {
      VESK_LOG_INFO(kTarget, "Accepted orphan PR event " + id_hex +
                                 " under QUORL-06: clone tag names this relay's /prs/ endpoint");
      // The event needs no git data to be admitted, but when its commit is
      // already here (an early push to the contributor repository, or an
      // owner repository) the ref is made and mirrored now, as for any
      // pull request: nothing later would do it for a stored event.
      auto processed = co_await git_data_check(event);
      if (!processed)
        VESK_LOG_DEBUG(kTarget, "Git data of QUORL-06 PR event " + id_hex + " not processed: " + processed.error());
      else if (*processed)
        std::get<platform::relay::PolicyAccept>(result).hold = judged();
      // The author's early push waits under a placeholder whose expiry
      // would delete the pushed ref: the event is stored now, so its
      // placeholder goes and the ref stays.
      if (auto held = purgatory.find_pr(event.id); held && !held->event && held->prs_scope &&
                                                   held->prs_scope->submitter == event.pubkey) {
        const auto named =
            quorl06::policy::prs_identifiers_named_by_event_clone_tags(event, deps_.config.service_address());
        if (std::find(named.begin(), named.end(), held->prs_scope->identifier) != named.end()) {
          purgatory.remove_pr(event.id);
          VESK_LOG_INFO(kTarget, "Released scoped /prs/ placeholder of accepted PR event " + id_hex);
        }
      }
    }
    co_return result;
  }

  auto checked = co_await git_data_check(event);
  if (!checked) {
    log_parse_fail(event, checked.error());
    co_return failed("Failed to check git data: " + checked.error());
  }
  if (*checked) {
    VESK_LOG_DEBUG(kTarget, "Git data exists for PR event " + id_hex);
    co_return PolicyResult(platform::relay::PolicyAccept{judged()});
  }
  if (synced && purgatory.is_expired(event.id)) {
    VESK_LOG_DEBUG(kTarget, "PR event previously expired from purgatory (synced), rejecting to prevent re-sync loop",
                   field("event_id", id_hex));
    co_return refuse("previously expired from purgatory without git data");
  }
  purgatory.add_pr(event, *commit, synced ? HeldEventSource::Synced : HeldEventSource::Direct);
  VESK_LOG_INFO(kTarget, "PR event " + id_hex + " added to purgatory: waiting for git push with commit " + *commit);
  co_return platform::relay::policy_hold("PR event stored, waiting for git push with commit " + *commit);
}

}  // namespace vesk::nostr::policy
