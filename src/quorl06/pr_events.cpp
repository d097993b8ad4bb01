/*
 * Joins the path of a contributor repository and tells from an event's kind and "clone" tags
 * whether it is aimed at this relay's endpoint.
 */
#include "src/quorl06/pr_events.hpp"

#include "src/outbound/policy.hpp"

namespace vesk::quorl06::paths {

std::filesystem::path prs_repo_path(const std::filesystem::path& git_root, const platform::nostr::PublicKey& submitter,
                                    std::string_view identifier) {
  // The identifier is joined as given; one with a '/' would add components.
  return git_root / "prs" / submitter.hex() / (std::string(identifier) + ".git");
}

}  // namespace vesk::quorl06::paths

namespace vesk::quorl06::policy {

bool event_qualifies_for_pr_relaxation(const platform::nostr::Event& event, const config::Config& config) {
  if (!config.quorl06_enable) return false;
  if (event.kind != 1618 && event.kind != 1619) return false;
  const std::string endpoint = config.service_address() + "/prs";
  for (const auto& tag : event.tags) {
    if (tag.empty() || tag[0] != "clone") continue;
    // Element 0 is the tag's name; one matching URL among the rest is enough.
    for (std::size_t i = 1; i < tag.size(); ++i)
      if (outbound::url_matches_service(tag[i], endpoint, false)) return true;
  }
  return false;
}

}  // namespace vesk::quorl06::policy
