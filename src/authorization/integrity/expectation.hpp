#pragma once
// What one served view should hold, derived from accepted and held events
// only: the view's identity from its path, the refs and HEAD of the latest
// authorised State, the refs/nostr/ refs of the accepted pull requests that
// apply to it, the refs held pull-request entries may keep, and the
// inconsistencies met on the way. Nothing here touches git.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/nostr/event.hpp"
#include "src/authorization/repository_data.hpp"
#include "src/purgatory/entries.hpp"

namespace vesk::git::authorization_integrity {

inline constexpr std::string_view kLogTarget = "vesk_quorl::git::authorization_integrity";

struct ViewIdentity {
  enum class Type { Owner, Prs };
  Type type = Type::Owner;
  platform::nostr::PublicKey key;

  std::string pubkey_hex() const { return key.hex(); }
  std::string_view type_text() const { return type == Type::Owner ? "owner" : "prs"; }
};

struct IntegrityIssue {
  std::string category;
  std::string reference;
  std::optional<std::string> actual_oid;
  std::optional<std::string> expected_oid;
  std::string detail;
};

using RefMap = std::map<std::string, std::string>;

struct ViewExpectation {
  bool has_authoritative_state = false;
  bool authorized_state_pending = false;
  std::optional<std::string> expected_head;  // a branch name as the State wrote it
  RefMap state_refs;                         // refs/heads/*, refs/tags/*
  RefMap pr_refs;                            // refs/nostr/<event id>
  RefMap pending_pr_refs;
  RefMap unscoped_placeholder_refs;
  std::vector<IntegrityIssue> issues;
};

using HeldPrEntries = std::vector<std::pair<std::string, purgatory::PrPurgatoryEntry>>;

struct ExpectationInputs {
  ViewIdentity identity;
  std::string identifier;
  std::filesystem::path view;
  const authorization::RepositoryData* accepted = nullptr;
  const std::vector<platform::nostr::Event>* held_states = nullptr;
  const std::vector<platform::nostr::Event>* accepted_prs = nullptr;
  const HeldPrEntries* held_prs = nullptr;
  std::optional<std::string> service_address;
};

platform::Result<ViewIdentity> view_identity(const std::filesystem::path& git_root, const std::filesystem::path& view);

ViewExpectation build_expectation(const ExpectationInputs& in);

void insert_expected_ref(RefMap& map, const std::string& ref, const std::string& oid,
                         std::vector<IntegrityIssue>& issues, std::string_view category);

bool event_applies_to_view(const platform::nostr::Event& event, const ViewIdentity& identity,
                           std::string_view identifier, const std::vector<std::string>* maintainers,
                           const std::optional<std::string>& service_address);

bool event_relevant_to_identifier(const platform::nostr::Event& event, std::string_view identifier,
                                  const std::optional<std::string>& service_address);

// (owner hex key, identifier) of the clone URLs that point at this service's
// owner repositories, first seen first.
std::vector<std::pair<std::string, std::string>> standard_clone_coordinates(const platform::nostr::Event& event,
                                                                            std::string_view service_address);

}  // namespace vesk::git::authorization_integrity
