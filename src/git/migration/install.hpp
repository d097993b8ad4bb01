#pragma once
// Replacing one legacy repository by a thin view that serves the same refs,
// HEAD bytes and configuration, journalled step by step so that the served
// data exists at least once at every instant. Blocking.
#include <filesystem>
#include <functional>

#include "platform/base/error.hpp"
#include "src/git/migration/candidate.hpp"
#include "src/git/migration/journal.hpp"
#include "src/git/storage/local_git_storage.hpp"

namespace vesk::git::migration {

// Called after every durable journal write of install_view, with the state
// just recorded. Lets an operator tool or a test follow (or stop) the run.
using JournalObserver = std::function<void(const ViewJournal&)>;

// Every ref (symbolic ones with their target) of the repository.
platform::Result<RefMap> snapshot_refs(const std::filesystem::path& repo);
platform::Result<void> install_refs(const std::filesystem::path& view, const RefMap& refs);
platform::Result<void> preserve_view_configuration(const storage::LocalGitStorage& storage, const storage::FamilyKey& key,
                                                   const std::filesystem::path& legacy, const std::filesystem::path& view);
// The repository serves exactly these refs and HEAD bytes.
platform::Result<void> verify_view(const std::filesystem::path& repo, const RefMap& refs, std::string_view head);
// <root>/.quorl/migration/view-staging/<journal name>
std::filesystem::path view_staging_path(const std::filesystem::path& root, const std::filesystem::path& relative_path);

// Converts one candidate; the returned unit's journal is "complete".
platform::Result<RetirementUnit> install_view(const storage::LocalGitStorage& storage, const Candidate& candidate,
                                              const JournalObserver& observer = {});

}  // namespace vesk::git::migration
