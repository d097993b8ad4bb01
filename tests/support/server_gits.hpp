#pragma once
// The gits a running server starts, as the end-to-end tests see them from
// outside: finding one by its command line, what is left of them below the
// server's directory, and what git leaves in repositories when it is killed;
// and the owner's push and clone that show a repository works again.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/base/encoding.hpp"
#include "support/announced_repo.hpp"
#include "support/eventually.hpp"
#include "support/git_work.hpp"
#include "support/leftovers.hpp"

namespace vesk::testing {

// What git leaves below the git data root `root` when it is killed: its
// temporaries and keep files, and the lock files of repositories (the
// server's own locks are none of them).
inline std::vector<std::filesystem::path> left_by_git(const std::filesystem::path& root) {
  auto out = git_temporaries(root);
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path& p = it->path();
    if (p.extension() != ".lock") continue;
    const std::string name = p.filename().string();
    if (p.generic_string().find("/refs/") != std::string::npos || name == "HEAD.lock" ||
        name == "packed-refs.lock" || name == "config.lock" || name == "shallow.lock")
      out.push_back(p);
  }
  return out;
}

// The processes below the server's directory but the server itself.
inline std::vector<std::string> gits_below(ServerProcess& server) {
  auto out = processes_below(std::filesystem::canonical(server.dir()));
  const std::string self = std::to_string(server.child().pid()) + ":";
  std::erase_if(out, [&](const std::string& p) { return p.starts_with(self); });
  return out;
}
inline std::vector<std::string> gits_below(AnnouncedRepo& repo) { return gits_below(repo.server); }

// The pid of the first process below `data` whose command line holds
// `needle`, once there is one; -1 when none comes.
inline pid_t process_with(const std::filesystem::path& data, const std::string& needle) {
  pid_t found = -1;
  (void)eventually([&] {
    for (const auto& p : processes_below(data))
      if (p.find(needle) != std::string::npos) found = std::stoi(p);
    return found > 0;
  });
  return found;
}

// Nothing of git runs below the server's directory and nothing git left is
// under its git data root, also a moment later (nothing writes there).
inline void expect_nothing_left(AnnouncedRepo& repo) {
  EXPECT_TRUE(eventually([&] { return gits_below(repo).empty(); })) << joined(gits_below(repo));
  EXPECT_TRUE(eventually([&] { return left_by_git(repo.git_root()).empty(); }))
      << listed(left_by_git(repo.git_root())) << repo.server.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(left_by_git(repo.git_root()), std::vector<std::filesystem::path>{}) << listed(left_by_git(repo.git_root()));
}

// The owner pushes `tip` and clones the repository: both work.
inline void expect_push_and_clone(AnnouncedRepo& repo, const std::string& tip) {
  auto pushed = git(repo.work, {"push", repo.url(), "main"});
  ASSERT_TRUE(pushed.ok) << pushed.err << "\n" << repo.server.output();
  EXPECT_EQ(repo.served_main(), tip);
  const std::filesystem::path clone = repo.server.dir() / ("clone-" + platform::random_alnum(6));
  auto cloned = git(repo.server.dir(), {"clone", "--quiet", repo.url(), clone.string()});
  ASSERT_TRUE(cloned.ok) << cloned.err << "\n" << repo.server.output();
  EXPECT_EQ(must_git(clone, {"rev-parse", "HEAD"}), tip);
  EXPECT_EQ(left_by_git(repo.git_root()), std::vector<std::filesystem::path>{}) << listed(left_by_git(repo.git_root()));
}

}  // namespace vesk::testing
