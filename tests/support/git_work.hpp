#pragma once
// Stock git in a work tree for integration tests: a fixed identity, no
// prompts, no system or user configuration.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/encoding.hpp"
#include "platform/process/run.hpp"

namespace vesk::testing {

struct GitRun {
  bool ok = false;
  std::string out, err;
};

inline GitRun git(const std::filesystem::path& dir, std::vector<std::string> args) {
  platform::process::Command cmd("git", std::move(args));
  cmd.cwd = dir;
  cmd.env("GIT_AUTHOR_NAME", "t").env("GIT_AUTHOR_EMAIL", "t@example.invalid");
  cmd.env("GIT_COMMITTER_NAME", "t").env("GIT_COMMITTER_EMAIL", "t@example.invalid");
  cmd.env("GIT_TERMINAL_PROMPT", "0").env("GIT_CONFIG_NOSYSTEM", "1").env("HOME", dir.string());
  auto r = platform::process::run_capture(cmd);
  if (!r) return {false, "", r.error().display()};
  return {r->status.success(), r->stdout_data, r->stderr_data};
}

// git's standard output without its last newlines; a failure fails the test.
inline std::string must_git(const std::filesystem::path& dir, std::vector<std::string> args) {
  auto r = git(dir, std::move(args));
  EXPECT_TRUE(r.ok) << r.err;
  auto out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A new, empty work tree on branch main at `work`.
inline void init_work_tree(const std::filesystem::path& work) {
  std::filesystem::create_directories(work);
  must_git(work, {"init", "--quiet", "--initial-branch=main", "."});
}

// Commits `text` as file.txt and returns the new commit's id.
inline std::string commit(const std::filesystem::path& work, const std::string& text) {
  std::ofstream(work / "file.txt") << text << "\n";
  must_git(work, {"add", "file.txt"});
  must_git(work, {"commit", "--quiet", "-m", text});
  return must_git(work, {"rev-parse", "HEAD"});
}

// Commits `big_bytes` random letters as big.bin beside 150 small files, so
// that git indexes a pack of it as it comes (a fetch or a push of fewer than
// 100 objects is unpacked at its end instead); the new commit's id.
inline std::string commit_many_objects(const std::filesystem::path& work, std::size_t big_bytes) {
  std::ofstream(work / "big.bin") << platform::random_alnum(big_bytes);
  for (int i = 0; i < 150; ++i) std::ofstream(work / ("f" + std::to_string(i))) << platform::random_alnum(64);
  must_git(work, {"add", "."});
  must_git(work, {"commit", "--quiet", "-m", "many objects"});
  return must_git(work, {"rev-parse", "HEAD"});
}

}  // namespace vesk::testing
