// Pull-request refs in deletion: a deleted pull-request event's ref
// refs/nostr/<id> goes from every repository that may hold it (those of the
// announcements it points at, and this service's contributor repositories
// its clone tags name); an emptied contributor repository goes with it.
// Identifiers from the event reach paths only through the validated path
// builders.
#include <unistd.h>

#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "src/authorization/fetch.hpp"
#include "src/git/commands.hpp"
#include "src/nostr/lifecycle/deletion/policy.hpp"
#include "src/quorl06/paths.hpp"
#include "src/quorl06/policy.hpp"
#include "src/quorl06/receive.hpp"
#include "src/util/repository_identifier.hpp"

namespace vesk::nostr::lifecycle::deletion {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace pn = platform::nostr;
using platform::log::field;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::nostr::lifecycle::deletion::pr_refs";

}  // namespace

std::set<std::string> DeletionPolicy::pr_identifiers_from_a_tags(const pn::Event& event) {
  std::set<std::string> out;
  for (const auto& value : a_tag_coordinates(event))
    if (auto c = parse_coordinate(value); c && c->kind == 30617) out.insert(c->identifier);
  return out;
}

std::optional<PrAnnouncementScope> DeletionPolicy::pr_event_primary_announcement_scope(const pn::Event& event) {
  for (const auto& value : a_tag_coordinates(event)) {
    auto c = parse_coordinate(value);
    if (!c || c->kind != 30617) continue;
    auto owner = c->author.hex();
    return PrAnnouncementScope{"30617:" + owner + ":" + c->identifier, owner, c->identifier};
  }
  return std::nullopt;
}

asio::awaitable<std::set<fs::path>> DeletionPolicy::collect_normal_repo_paths_for_pr_event(pn::Event event) const {
  std::set<fs::path> out;
  for (const auto& value : a_tag_coordinates(event)) {
    auto c = parse_coordinate(value);
    if (!c || c->kind != 30617) continue;
    if (auto path = repo_path_for_owner_and_identifier(owner_directory_component(c->author), c->identifier))
      out.insert(std::move(*path));
  }
  for (const auto& identifier : pr_identifiers_from_a_tags(event)) {
    if (!git::validate_repository_identifier(identifier)) continue;
    std::string wanted = identifier;
    auto data = co_await git::authorization::fetch_repository_data_excluding_purgatory(*context_.database,
                                                                                       std::move(wanted));
    if (!data) continue;
    for (const auto& announcement : data->announcements)
      if (auto path = repo_path_for_owner_and_identifier(owner_directory_component(announcement.event.pubkey),
                                                         identifier))
        out.insert(std::move(*path));
  }
  co_return out;
}

std::set<fs::path> DeletionPolicy::collect_quorl06_repo_paths_for_pr_event(const pn::Event& event) const {
  std::set<fs::path> out;
  for (const auto& identifier : quorl06::policy::prs_identifiers_named_by_event_clone_tags(event, service_address_))
    if (auto path = quorl06::paths::prs_repo_path(git_root_, event.pubkey, identifier);
        path && quorl06::paths::is_prs_repo_path(*path, git_root_))
      out.insert(std::move(*path));
  return out;
}

void DeletionPolicy::cleanup_zero_ref_quorl06_repo_if_idle(const fs::path& repo) const {
  if (!context_.prs_locks) return;
  if (!quorl06::receive::remove_prs_repo_if_empty(*context_.prs_locks, git_root_, repo)) return;
  // The submitter directory goes when this was its last repository; a
  // failure (typically "not empty") changes nothing.
  (void)::rmdir(repo.parent_path().c_str());
}

asio::awaitable<void> DeletionPolicy::delete_pr_event_git_refs(pn::Event event) const {
  const std::string id_hex = event.id.hex();
  const std::string ref_name = "refs/nostr/" + id_hex;
  pn::Event for_normal = event;
  auto paths = co_await collect_normal_repo_paths_for_pr_event(std::move(for_normal));
  auto contributor = collect_quorl06_repo_paths_for_pr_event(event);
  // A push to a contributor repository holds its accept lock from its last
  // look for deleted pull requests, when its upload has ended, until its
  // refs are written and checked, and again while it mirrors them: once the
  // locks are held here (in path order), such a push either saw this
  // deletion's request, recorded before, or wrote all it will, also into the
  // announced repositories below. An upload still streaming holds none.
  // The states are held as long as their locks, so that a push meanwhile
  // finds the same state rather than a fresh one.
  std::vector<std::shared_ptr<quorl06::PrsPathState>> states;
  std::vector<platform::async::AsyncMutex::Guard> accepting;
  if (context_.prs_locks)
    for (const auto& path : contributor) {
      states.push_back(context_.prs_locks->path_state(path));
      accepting.push_back(co_await states.back()->accept.lock());
    }
  paths.merge(contributor);
  for (const auto& path : paths) {
    auto is_dir = [path] {
      std::error_code ec;
      return fs::is_directory(path, ec) && !ec;
    };
    if (!co_await platform::async::run_blocking(std::move(is_dir))) continue;
    // Not under the family's write lease, which a push holds while its pack
    // streams in: a ref deletion writes no objects, and git locks the ref.
    auto remove_ref = [path, ref_name] { return git::delete_ref(path, ref_name); };
    auto deleted = co_await platform::async::run_blocking(std::move(remove_ref));
    std::string error;
    if (!deleted) error = deleted.error();
    if (!error.empty()) {
      VESK_LOG_DEBUG(kTarget, "PR git ref not deleted for this repository", field("event_id", id_hex),
                     field("repo", path.string()), field("ref_name", ref_name), field("error", error));
      continue;
    }
    VESK_LOG_INFO(kTarget, "Deleted PR git ref for deletion-requested event", field("event_id", id_hex),
                  field("repo", path.string()), field("ref_name", ref_name));
    auto cleanup = [this, path] { cleanup_zero_ref_quorl06_repo_if_idle(path); };
    co_await platform::async::run_blocking(std::move(cleanup));
  }
}

}  // namespace vesk::nostr::lifecycle::deletion
