#include "src/metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "platform/async/runtime.hpp"
#include "platform/async/task_group.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace vesk::metrics;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("vesk-metrics-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
  void write(const fs::path& rel, const std::string& text) const {
    fs::create_directories((path / rel).parent_path());
    std::ofstream(path / rel) << text;
  }
};

bool has_line(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos || text.starts_with(line + "\n");
}

}  // namespace

TEST(Metrics, FreshRenderShowsTheCoreFamiliesAndGitOperationsOnlyOnceRecorded) {
  TempDir git;
  git.write("alice/a.git/HEAD", "ref: refs/heads/main\n");
  Registry reg;
  auto m = Metrics::create_in(reg, 10, git.path, {}, cgroup::Paths{git.path / "no-such-file", git.path});
  auto text = m.render();
  for (const char* line :
       {"vesk_websocket_connections_total 0", "vesk_websocket_connection_duration_seconds_bucket{le=\"1\"} 0",
        "vesk_websocket_connection_duration_seconds_bucket{le=\"+Inf\"} 0", "vesk_repositories_total 1",
        "vesk_websocket_connections_active 0", "vesk_websocket_unique_ips 0", "vesk_websocket_flagged_abusers 0",
        "vesk_uptime_seconds 0"})
    EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("\nvesk_build_info\\{version=\"3\\.0\\.7\",commit=\"[0-9a-f]{40}\"\\} 1\n")))
      << text;
  EXPECT_EQ(text.find("vesk_git_operations_total"), std::string::npos);
  EXPECT_EQ(text.find("vesk_git_top_repos_bytes"), std::string::npos);
  EXPECT_EQ(text.find("vesk_cgroup"), std::string::npos);
  // What the allocator holds, from this process.
  EXPECT_NE(text.find("\nvesk_heap_in_use_bytes "), std::string::npos) << text;
  EXPECT_NE(text.find("\nvesk_heap_free_bytes "), std::string::npos) << text;
  // The registry part ends, one empty line, then the uptime block closes the text.
  EXPECT_NE(text.find("\n\n# HELP vesk_uptime_seconds Seconds since server startup\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("vesk_uptime_seconds 0\n"));

  m.record_git_operation("clone", "success");
  EXPECT_TRUE(has_line(m.render(), "vesk_git_operations_total{operation=\"clone\",status=\"success\"} 1"));
}

TEST(Metrics, WebSocketConnectionsFeedTheTotalTheTrackerAndTheDurationHistogram) {
  Registry reg;
  auto m = Metrics::create_in(reg, 10, std::nullopt);
  auto ip = boost::asio::ip::make_address("10.0.0.1");
  auto timer = m.websocket_opened(ip);
  EXPECT_EQ(m.connections().active(), 1);
  m.websocket_closed(ip, std::move(timer));
  auto text = m.render();
  EXPECT_TRUE(has_line(text, "vesk_websocket_connections_total 1"));
  EXPECT_TRUE(has_line(text, "vesk_websocket_connection_duration_seconds_count 1"));
  EXPECT_TRUE(has_line(text, "vesk_websocket_connection_duration_seconds_bucket{le=\"1\"} 1"));
  EXPECT_TRUE(has_line(text, "vesk_websocket_connections_active 0"));
  // Without a git data directory nothing sets the repository count.
  EXPECT_TRUE(has_line(text, "vesk_repositories_total 0"));
}

TEST(Metrics, ControlGroupFiguresComeFromTheOwnV2Group) {
  struct Case {
    const char* name;
    const char* proc_cgroup;  // nullptr: the file is missing
    const char* group_dir;    // where cpu.stat and memory.current are written
    const char* cpu_stat;
    const char* memory_current;
    const char* cpu_line;     // nullptr: no CPU block expected
    const char* memory_line;  // nullptr: no memory block expected
  } cases[] = {
      {"service group", "0::/system.slice/x.service\n", "system.slice/x.service", "usage_usec 1500000\n", "123456\n",
       "vesk_cgroup_cpu_seconds_total 1.5", "vesk_cgroup_memory_current_bytes 123456"},
      {"root group", "0::/\n", "", "usage_usec 2000000\nuser_usec 1\n", "7", "vesk_cgroup_cpu_seconds_total 2",
       "vesk_cgroup_memory_current_bytes 7"},
      {"v1 line first", "12:cpu,cpuacct:/a\r\n0::/b\n", "b", "usage_usec abc\nusage_usec 42\n", "+5\n",
       "vesk_cgroup_cpu_seconds_total 0.000042", "vesk_cgroup_memory_current_bytes 5"},
      {"only v1", "12:cpu,cpuacct:/a\n", "a", "usage_usec 1\n", "1\n", nullptr, nullptr},
      {"no proc file", nullptr, "", "usage_usec 1\n", "1\n", nullptr, nullptr},
      {"bad memory", "0::/c\n", "c", "usage_usec 1000000\n", "max\n", "vesk_cgroup_cpu_seconds_total 1", nullptr},
      {"no cpu line", "0::/d\n", "d", "user_usec 5\n", "9\n", nullptr, "vesk_cgroup_memory_current_bytes 9"},
  };
  for (const auto& c : cases) {
    TempDir root;
    if (c.proc_cgroup) root.write("proc-self-cgroup", c.proc_cgroup);
    root.write(fs::path("sys") / c.group_dir / "cpu.stat", c.cpu_stat);
    root.write(fs::path("sys") / c.group_dir / "memory.current", c.memory_current);
    Registry reg;
    auto m = Metrics::create_in(reg, 10, std::nullopt, {}, cgroup::Paths{root.path / "proc-self-cgroup", root.path / "sys"});
    auto text = m.render();
    auto uptime = text.find("vesk_uptime_seconds 0\n");
    ASSERT_NE(uptime, std::string::npos) << c.name;
    std::string tail = text.substr(uptime + std::string("vesk_uptime_seconds 0\n").size());
    std::string expected;
    if (c.cpu_line)
      expected += "# HELP vesk_cgroup_cpu_seconds_total Total CPU time used by vesk-quorl and child processes\n"
                  "# TYPE vesk_cgroup_cpu_seconds_total counter\n" + std::string(c.cpu_line) + "\n";
    if (c.memory_line)
      expected += "# HELP vesk_cgroup_memory_current_bytes Current memory used by vesk-quorl and child processes\n"
                  "# TYPE vesk_cgroup_memory_current_bytes gauge\n" + std::string(c.memory_line) + "\n";
    EXPECT_EQ(tail, expected) << c.name;
  }
}

TEST(Metrics, CountsRepositoryDirectoriesOneLevelBelowTheOwners) {
  TempDir root;
  fs::create_directories(root.path / "alice" / "one.git");
  fs::create_directories(root.path / "alice" / ".git");            // a bare ".git" counts
  fs::create_directories(root.path / ".hidden" / "two.git");       // any first-level directory is searched
  fs::create_directories(root.path / "alice" / "deep" / "x.git");  // too deep
  fs::create_directories(root.path / "top.git");                   // directly under the root
  fs::create_directories(root.path / "bob");
  std::ofstream(root.path / "bob" / "file.git") << "not a directory";
  fs::create_directory_symlink(root.path / "alice" / "one.git", root.path / "bob" / "link.git");
  fs::create_directory_symlink(root.path / "alice", root.path / "linked-owner");
  fs::create_directories(root.path / "bob" / "git");
  EXPECT_EQ(Metrics::count_repositories_on_disk(root.path), 3u);
  EXPECT_EQ(Metrics::count_repositories_on_disk(root.path / "missing"), 0u);
}

TEST(Metrics, RenderAsyncRunsOneRenderAtATime) {
  platform::async::Runtime rt(4);
  Registry reg;
  auto m = Metrics::create_in(reg, 10, std::nullopt);
  int ok = 0;
  rt.block_on([&]() -> asio::awaitable<void> {
    platform::async::TaskGroup group(co_await asio::this_coro::executor);
    for (int i = 0; i < 8; ++i)
      group.spawn("render", [&]() -> asio::awaitable<void> {
        auto r = co_await m.render_async();
        if (r && r->find("vesk_uptime_seconds") != std::string::npos) ++ok;
      });
    co_await group.join();
  }());
  EXPECT_EQ(ok, 8);
}
