#pragma once
// A git data root with legacy (complete, bare) repositories, and helpers to
// read back what a migration left.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../git_fixture.hpp"
#include "platform/base/log.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/git/integrity/family_inspection.hpp"

namespace vesk::testing {

inline std::string npub_for(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return platform::nostr::encode_npub(platform::nostr::PublicKey(bytes));
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline std::set<std::string> object_set(const std::filesystem::path& repo) {
  auto out = git(repo, {"cat-file", "--batch-all-objects", "--batch-check=%(objectname)"});
  std::set<std::string> ids;
  std::stringstream ss(out);
  for (std::string line; std::getline(ss, line);)
    if (!line.empty()) ids.insert(line);
  return ids;
}

inline std::string refs_of(const std::filesystem::path& repo) {
  return git(repo, {"for-each-ref", "--format=%(refname) %(objectname) %(symref)"});
}

// A legacy repository at root/<owner>/<id>.git with one commit per branch
// name given; every commit is unique to the repository (its message names it).
inline std::filesystem::path make_legacy(const std::filesystem::path& root, const std::string& owner,
                                         const std::string& id, const std::vector<std::string>& branches,
                                         const std::string& format = "sha1") {
  auto repo = root / owner / (id + ".git");
  std::filesystem::create_directories(repo.parent_path());
  git(root, {"init", "--bare", "--quiet", "--initial-branch=main", "--object-format=" + format, repo.string()});
  for (const auto& b : branches) {
    auto blob = git(repo, {"hash-object", "-w", "--stdin"}, owner + "/" + id + "/" + b + "\n");
    auto tree = git(repo, {"mktree"}, "100644 blob " + blob + "\tfile.txt\n");
    auto commit = git(repo, {"commit-tree", tree, "-m", owner + " " + b});
    git(repo, {"update-ref", "refs/heads/" + b, commit});
  }
  return repo;
}

// Records every log line of the migration target.
struct LogCapture : platform::log::Sink {
  struct Line {
    platform::log::Level level;
    std::string message;
    std::vector<platform::log::Field> fields;
  };
  mutable std::mutex mu;
  std::vector<Line> lines;  // guarded by mu
  bool enabled(platform::log::Level, std::string_view target) const override {
    return target.starts_with("vesk_quorl::git");
  }
  void write(platform::log::Level level, std::string_view, std::string_view message,
             std::span<const platform::log::Field> fields) override {
    std::lock_guard lock(mu);
    lines.push_back({level, std::string(message), {fields.begin(), fields.end()}});
  }
  const Line* find(std::string_view message) const {
    std::lock_guard lock(mu);
    for (const auto& l : lines)
      if (l.message == message) return &l;
    return nullptr;
  }
  static std::string field(const Line& l, std::string_view name) {
    for (const auto& f : l.fields)
      if (f.name == name) return f.value;
    return {};
  }
};

struct ScopedLogCapture {
  std::shared_ptr<LogCapture> sink = std::make_shared<LogCapture>();
  ScopedLogCapture() { platform::log::install(sink); }
  ~ScopedLogCapture() { platform::log::install(nullptr); }
};

// An inspector with a fixed verdict, standing in for the integrity checks.
struct FixedInspector : git::integrity::FamilyInspector {
  bool healthy = true;
  bool closure = true;
  platform::Result<git::integrity::FamilyIntegrityReport> inspect_family(
      const git::storage::LocalGitStorage&, const git::storage::FamilyKey&,
      git::integrity::InspectionTrigger) const override {
    git::integrity::FamilyIntegrityReport r;
    if (!healthy) r.pack_errors.push_back("bad pack");
    return r;
  }
  platform::Result<void> family_contains_closure(const std::filesystem::path&,
                                                 const std::filesystem::path&) const override {
    if (closure) return {};
    return platform::fail("closure incomplete");
  }
};

}  // namespace vesk::testing
