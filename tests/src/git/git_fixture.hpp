#pragma once
// Temporary directories and small real repositories for the git tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/encoding.hpp"
#include "platform/process/run.hpp"

namespace vesk::testing {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    path = std::filesystem::temp_directory_path() / ("vesk-git-test-" + platform::random_alnum(10));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Runs git in `dir` and returns its trimmed standard output; fails the test
// when git fails.
inline std::string git(const std::filesystem::path& dir, std::vector<std::string> args,
                       std::optional<std::string> input = std::nullopt) {
  platform::process::Command cmd("git", std::move(args));
  cmd.cwd = dir;
  cmd.env("GIT_AUTHOR_NAME", "t").env("GIT_AUTHOR_EMAIL", "t@example.invalid");
  cmd.env("GIT_COMMITTER_NAME", "t").env("GIT_COMMITTER_EMAIL", "t@example.invalid");
  auto r = input ? platform::process::run_capture(cmd, *input) : platform::process::run_capture(cmd);
  EXPECT_TRUE(r && r->status.success()) << (r ? r->stderr_data : r.error().display());
  if (!r) return {};
  auto out = r->stdout_data;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A bare repository holding a blob, a tree, a commit and an annotated tag.
struct SampleRepo {
  TempDir dir;
  std::filesystem::path repo;
  std::string blob, tree, commit, tag;
  explicit SampleRepo(const std::string& format = "sha1") {
    repo = dir.path / "repo.git";
    git(dir.path, {"init", "--bare", "--quiet", "--initial-branch=main", "--object-format=" + format, repo.string()});
    blob = git(repo, {"hash-object", "-w", "--stdin"}, std::string("hello\n"));
    tree = git(repo, {"mktree"}, "100644 blob " + blob + "\thello.txt\n");
    commit = git(repo, {"commit-tree", tree, "-m", "first"});
    git(repo, {"tag", "-a", "-m", "annotated", "v1", commit});
    tag = git(repo, {"rev-parse", "refs/tags/v1"});
  }
};

}  // namespace vesk::testing
