// The CPUs the process may use: its affinity mask lowered to its control
// group's CPU quota, read from cgroup v2 or v1 trees laid out here.
#include "platform/async/cpus.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <string>

namespace fs = std::filesystem;
using platform::async::cgroup_cpu_limit;
using platform::async::CpuLimitSources;
using platform::async::usable_cpus_for;

namespace {

struct Tree {
  Tree() {
    std::random_device rd;
    root = fs::temp_directory_path() / ("vesk-cpus-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root / "sys");
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Writes each file below the cgroup root (directories made as needed).
  void lay(const std::string& proc_self_cgroup, const std::map<std::string, std::string>& files) {
    std::ofstream(root / "cgroup") << proc_self_cgroup;
    for (const auto& [path, text] : files) {
      fs::create_directories((root / "sys" / path).parent_path());
      std::ofstream(root / "sys" / path) << text;
    }
  }
  CpuLimitSources sources() const { return {root / "cgroup", root / "sys"}; }
  fs::path root;
};

}  // namespace

TEST(UsableCpus, TheTightestQuotaOfTheGroupAndItsAncestorsCounts) {
  struct Case {
    const char* name;
    std::string proc_self_cgroup;
    std::map<std::string, std::string> files;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"v2, none", "0::/a\n", {{"cpu.max", "max 100000\n"}, {"a/cpu.max", "max 100000\n"}}, std::nullopt},
      {"v2, own group", "0::/a/b\n", {{"a/cpu.max", "max 100000\n"}, {"a/b/cpu.max", "150000 100000\n"}}, 1.5},
      {"v2, an ancestor's is tighter",
       "0::/a/b\n",
       {{"a/cpu.max", "200000 100000\n"}, {"a/b/cpu.max", "700000 100000\n"}},
       2.0},
      {"v2, the root of a container's namespace", "0::/\n", {{"cpu.max", "700000 100000\n"}}, 7.0},
      {"v1, joint controllers",
       "4:memory:/x\n3:cpu,cpuacct:/svc\n",
       {{"cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
        {"cpu,cpuacct/svc/cpu.cfs_quota_us", "300000\n"},
        {"cpu,cpuacct/svc/cpu.cfs_period_us", "100000\n"}},
       3.0},
      {"v1, the group is not below the mount (the container's own group mounted as the root)",
       "1:cpu:/docker/abc\n",
       {{"cpu/cpu.cfs_quota_us", "50000\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
       0.5},
      {"v1, no quota", "1:cpu:/\n", {{"cpu/cpu.cfs_quota_us", "-1\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"hybrid: v2 without the cpu controller, v1 with it",
       "1:cpu:/\n0::/\n",
       {{"unified/cgroup.procs", ""}, {"cpu/cpu.cfs_quota_us", "400000\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
       4.0},
      {"unreadable files", "0::/a\n", {{"a/cpu.max", "lots\n"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    tree.lay(c.proc_self_cgroup, c.files);
    EXPECT_EQ(cgroup_cpu_limit(tree.sources()), c.want);
  }
  Tree none;
  EXPECT_EQ(cgroup_cpu_limit(CpuLimitSources{none.root / "missing", none.root / "sys"}), std::nullopt);
}

TEST(UsableCpus, TheAffinityMaskIsCappedAtTheQuotaRoundedUp) {
  struct Case {
    unsigned affinity;
    std::optional<double> quota;
    unsigned want;
  };
  const Case cases[] = {{15, std::nullopt, 15}, {15, 7.0, 7}, {15, 1.5, 2}, {2, 7.0, 2},
                        {15, 0.2, 1},           {15, 0.0, 15}, {0, std::nullopt, 1}};
  for (const auto& c : cases)
    EXPECT_EQ(usable_cpus_for(c.affinity, c.quota), c.want) << c.affinity << " " << c.quota.value_or(-1);
}
