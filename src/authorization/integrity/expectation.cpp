/*
 * Works out which refs and HEAD a repository view should have, from events alone. view_identity
 * turns the view's path into an owner or a PR submitter, and build_expectation uses that identity
 * to pick the events that count. For an owner view it derives the maintainers first, since both
 * the choice of state and the matching of pull requests depend on them. Contradictions between
 * events are collected as issues beside the result instead of stopping the work.
 */
#include "src/authorization/integrity/expectation.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "platform/nostr/nip19.hpp"
#include "platform/process/run.hpp"
#include "src/authorization/latest_state.hpp"
#include "src/authorization/membership.hpp"
#include "src/git/names.hpp"
#include "src/nostr/events/state.hpp"
#include "src/outbound/policy.hpp"
#include "src/quorl06/policy.hpp"

namespace vesk::git::authorization_integrity {

namespace fs = std::filesystem;
namespace pn = platform::nostr;
using platform::Result;

namespace {

bool is_pr_kind(const pn::Event& e) { return e.kind == 1618 || e.kind == 1619; }

// The cast to unsigned char matters: std::tolower is undefined for negative char values.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Keys (lower-case hex) named by "a" tags "30617:<key>:<identifier>" for
// exactly this identifier; with `any_key_named`, stops at the first.
std::vector<std::string> a_tag_keys(const pn::Event& event, std::string_view identifier) {
  // The value is cut at its first two colons only, so an identifier may contain colons itself:
  // 30617:<key>:a:b names a:b. Tags that are malformed or carry an unreadable key are passed over.
  std::vector<std::string> keys;
  for (const auto& tag : event.tags) {
    if (tag.size() < 2 || tag[0] != "a") continue;
    std::string_view value = tag[1];
    auto first = value.find(':');
    if (first == std::string_view::npos || value.substr(0, first) != "30617") continue;
    auto second = value.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    if (value.substr(second + 1) != identifier) continue;
    // Parsing and printing again gives one hex spelling per key, so the result can be compared as
    // text with the maintainer list.
    auto key = pn::parse_public_key(value.substr(first + 1, second - first - 1));
    if (key) keys.push_back(key->hex());
  }
  return keys;
}

std::string trim_service(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

// Returns a view into the argument's own characters, so the caller must keep them alive while
// using it.
std::string_view without_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<ViewIdentity> view_identity(const fs::path& git_root, const fs::path& view) {
  // Purely lexical: the disk is not read and symbolic links are not resolved.
  auto rel = view.lexically_normal().lexically_relative(git_root.lexically_normal());
  if (rel.empty() || *rel.begin() == "..")
    return platform::fail(fmt::format("view {} escapes Git data path", view.string()));
  // Empty and "." components are dropped so that a trailing slash does not change the count. Two
  // parts mean <npub>/<repository>, three mean prs/<hex key>/<repository>, and any other shape is
  // refused.
  std::vector<std::string> parts;
  for (const auto& c : rel)
    if (!c.empty() && c != ".") parts.push_back(c.string());
  if (parts.size() == 2) {
    auto dir = platform::process::lossy_utf8(parts[0]);
    auto key = pn::decode_npub(dir);
    if (!key)
      return platform::fail(std::move(key).error().context(fmt::format("invalid owner directory {}", parts[0])));
    // Encoding the key again and comparing with the directory name leaves one accepted spelling
    // per owner, so two directories cannot stand for the same key.
    if (pn::encode_npub(*key) != parts[0])
      return platform::fail(fmt::format("non-canonical owner directory {}", parts[0]));
    return ViewIdentity{ViewIdentity::Type::Owner, *key};
  }
  if (parts.size() == 3 && parts[0] == "prs") {
    auto key = pn::parse_public_key(parts[1]);
    if (!key)
      return platform::fail(std::move(key).error().context(fmt::format("invalid PR submitter directory {}", parts[1])));
    // The same rule for submitters: only the exact text that hex() produces is accepted.
    if (key->hex() != parts[1])
      return platform::fail(fmt::format("non-canonical PR submitter directory {}", parts[1]));
    return ViewIdentity{ViewIdentity::Type::Prs, *key};
  }
  return platform::fail(fmt::format("unrecognized repository view {}", view.string()));
}

// The later target wins. With A recorded and B arriving, the map ends at B and the issue carries A
// as the actual id and B as the expected one. Repeating the same target is no conflict.
void insert_expected_ref(RefMap& map, const std::string& ref, const std::string& oid,
                         std::vector<IntegrityIssue>& issues, std::string_view category) {
  auto [it, inserted] = map.try_emplace(ref, oid);
  if (inserted || it->second == oid) return;
  issues.push_back({std::string(category), ref, it->second, oid, "authoritative events specify conflicting targets"});
  it->second = oid;
}

std::vector<std::pair<std::string, std::string>> standard_clone_coordinates(const pn::Event& event,
                                                                            std::string_view service_address) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!is_pr_kind(event)) return out;
  std::string base_text = trim_service(service_address);
  if (base_text.find("://") == std::string::npos) base_text = "http://" + base_text;
  auto base = boost::urls::parse_uri(base_text);
  if (!base) return out;
  // The temporary string lives until the end of this statement, long enough for base_path to copy
  // the trimmed view of it.
  const std::string base_path(without_trailing_slashes(std::string(base->encoded_path())));
  for (const auto& tag : event.tags) {
    if (tag.empty() || tag[0] != "clone") continue;
    for (std::size_t i = 1; i < tag.size(); ++i) {
      auto url = boost::urls::parse_uri(tag[i]);
      if (!url) continue;
      auto scheme = lower(std::string(url->scheme()));
      if (scheme != "https" && scheme != "http") continue;
      if (url->has_userinfo() || url->has_query() || url->has_fragment()) continue;
      if (!outbound::url_matches_service(tag[i], service_address, false)) continue;
      // Still percent-encoded: the repository-path reader decodes it once.
      std::string path(url->encoded_path());
      std::string rest = path;
      if (!base_path.empty()) {
        if (!path.starts_with(base_path)) continue;
        rest = path.substr(base_path.size());
        // The base path must end at a segment border. With base /git, the path /github/x leaves
        // hub/x and is skipped, while /git/<npub>/x.git leaves /<npub>/x.git and goes on.
        if (!rest.empty() && rest.front() != '/') continue;
      }
      auto coordinate = git::parse_repository_root_url(rest);
      if (!coordinate) continue;
      auto key = pn::decode_npub(coordinate->owner);
      if (!key) continue;
      std::pair<std::string, std::string> item{key->hex(), coordinate->identifier};
      if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(std::move(item));
    }
  }
  return out;
}

bool event_applies_to_view(const pn::Event& event, const ViewIdentity& identity, std::string_view identifier,
                           const std::vector<std::string>* maintainers,
                           const std::optional<std::string>& service_address) {
  // A submitter's view takes only events signed by that submitter whose clone tags name this
  // identifier; an "a" tag does not help here.
  if (identity.type == ViewIdentity::Type::Prs) {
    if (!service_address) return false;
    if (event.pubkey != identity.key) return false;
    auto ids = quorl06::policy::prs_identifiers_named_by_event_clone_tags(event, *service_address);
    return std::find(ids.begin(), ids.end(), identifier) != ids.end();
  }
  // For an owner view either route is enough: an "a" tag naming one of the maintainers, or a clone
  // URL for this very owner and identifier. A null maintainer list skips the first route, and an
  // unset service address the second.
  if (maintainers) {
    for (const auto& key : a_tag_keys(event, identifier))
      if (std::find(maintainers->begin(), maintainers->end(), key) != maintainers->end()) return true;
  }
  if (!service_address) return false;
  auto coordinates = standard_clone_coordinates(event, *service_address);
  std::pair<std::string, std::string> want{identity.pubkey_hex(), std::string(identifier)};
  return std::find(coordinates.begin(), coordinates.end(), want) != coordinates.end();
}

// Wider than event_applies_to_view, since neither view nor maintainers are considered. It can
// therefore thin out events for a whole family before each view applies the exact test.
bool event_relevant_to_identifier(const pn::Event& event, std::string_view identifier,
                                  const std::optional<std::string>& service_address) {
  if (!a_tag_keys(event, identifier).empty()) return true;
  if (!service_address) return false;
  auto ids = quorl06::policy::prs_identifiers_named_by_event_clone_tags(event, *service_address);
  if (std::find(ids.begin(), ids.end(), identifier) != ids.end()) return true;
  auto coordinates = standard_clone_coordinates(event, *service_address);
  return std::any_of(coordinates.begin(), coordinates.end(), [&](const auto& c) { return c.second == identifier; });
}

// accepted_prs and held_prs are dereferenced for both kinds of view, accepted and held_states for
// owner views only; those pointers must not be null.
ViewExpectation build_expectation(const ExpectationInputs& in) {
  ViewExpectation out;
  std::vector<std::string> maintainers;
  const bool owner_view = in.identity.type == ViewIdentity::Type::Owner;
  if (owner_view) {
    auto set = authorization::compute_membership(in.identity.pubkey_hex(), in.identifier, in.accepted->announcements);
    maintainers.assign(set.begin(), set.end());
    auto is_maintainer = [&](const pn::PublicKey& k) {
      return std::find(maintainers.begin(), maintainers.end(), k.hex()) != maintainers.end();
    };
    // Null when no stored state qualifies; the view then has no state refs, and a held state from
    // any maintainer counts as pending.
    const auto* authoritative = authorization::latest_authorized_state(in.accepted->states, maintainers);
    if (authoritative) {
      out.has_authoritative_state = true;
      for (const auto& b : authoritative->branches)
        insert_expected_ref(out.state_refs, "refs/heads/" + b.name, b.commit, out.issues, "conflicting_state_ref");
      for (const auto& t : authoritative->tags)
        insert_expected_ref(out.state_refs, "refs/tags/" + t.name, t.commit, out.issues, "conflicting_state_ref");
      out.expected_head = authoritative->head;
    }
    // A held state older than the authoritative one can never move the
    // refs (pushes and promotion follow the newest), so it defers nothing.
    out.authorized_state_pending = std::any_of(in.held_states->begin(), in.held_states->end(), [&](const pn::Event& e) {
      return is_maintainer(e.pubkey) && !(authoritative && authorization::event_is_newer(authoritative->event, e));
    });
  }

  // Null tells event_applies_to_view that there is no maintainer list, which differs from an empty
  // one only in intent.
  const auto* maintainer_list = owner_view ? &maintainers : nullptr;
  for (const auto& event : *in.accepted_prs) {
    if (!event_applies_to_view(event, in.identity, in.identifier, maintainer_list, in.service_address)) continue;
    const std::string ref = "refs/nostr/" + event.id.hex();
    // Only the first "c" tag counts. If it has no value, the event is reported, even when a later
    // "c" tag has one.
    const pn::Tag* c_tag = nullptr;
    for (const auto& tag : event.tags)
      if (!tag.empty() && tag[0] == "c") {
        c_tag = &tag;
        break;
      }
    if (c_tag && c_tag->size() >= 2)
      insert_expected_ref(out.pr_refs, ref, (*c_tag)[1], out.issues, "conflicting_pr_ref");
    else
      out.issues.push_back({"accepted_pr_missing_commit", ref, std::nullopt, std::nullopt,
                            fmt::format("accepted event {} has no usable c tag", event.id.hex())});
  }

  for (const auto& [id, entry] : *in.held_prs) {
    const std::string ref = "refs/nostr/" + id;
    // Once the event itself is held, its tags decide where it belongs. Without it, only the scope
    // noted in the entry can tell.
    if (entry.event) {
      if (event_applies_to_view(*entry.event, in.identity, in.identifier, maintainer_list, in.service_address))
        out.pending_pr_refs[ref] = entry.commit;
      continue;
    }
    if (owner_view) {
      bool scoped = false;
      // One entry may cover several repositories, each with its own commit, so the commit is taken
      // from the matching scope and not from the entry.
      for (const auto& s : entry.standard_refs)
        if (s.owner == in.identity.key && s.identifier == in.identifier) {
          out.pending_pr_refs[ref] = s.commit;
          scoped = true;
        }
      // Reserved for entries that carry no scope at all. One scoped to another repository is left
      // out of both maps, so its ref here counts as unauthorized.
      if (!scoped && !entry.prs_scope && entry.standard_refs.empty())
        out.unscoped_placeholder_refs[ref] = entry.commit;
    } else if (entry.prs_scope && entry.prs_scope->submitter == in.identity.key &&
               entry.prs_scope->identifier == in.identifier) {
      out.pending_pr_refs[ref] = entry.commit;
    }
  }
  return out;
}

}  // namespace vesk::git::authorization_integrity
