// The cgroup v2 file parsers shared by the metrics and the background git
// admission.
#include "src/metrics/cgroup.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace vesk::metrics::cgroup;

TEST(CgroupNamedStat, FirstParsableLineOfTheKey) {
  struct Case {
    const char* name;
    const char* text;
    const char* key;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"plain", "usage_usec 10\nthrottled_usec 7\n", "throttled_usec", 7},
      {"bad value then good", "throttled_usec x\nthrottled_usec 7\n", "throttled_usec", 7},
      {"leading plus", "high +12\n", "high", 12},
      {"bare plus", "high +\nhigh 3\n", "high", 3},
      {"missing key", "low 1\nmax 2\n", "high", std::nullopt},
      {"prefix of a key is not the key", "high_x 5\n", "high", std::nullopt},
      {"only bad values", "high -1\nhigh 1.5\n", "high", std::nullopt},
      {"overflow", "high 18446744073709551616\n", "high", std::nullopt},
      {"largest", "high 18446744073709551615\n", "high", 18446744073709551615ull},
      {"crlf and tabs", "oom 1\r\n\thigh\t4\r\n", "high", 4},
      {"key without value", "high\nhigh 9", "high", 9},
      {"empty", "", "high", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(named_stat(c.text, c.key), c.want) << c.name;
}

TEST(CgroupCpuMax, QuotaOverPeriod) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"150000 100000\n", 1.5},     {"200000 100000\n", 2.0}, {"50000 100000", 0.5},
      {"max 100000\n", std::nullopt}, {"100000 0\n", std::nullopt}, {"100000\n", std::nullopt},
      {"", std::nullopt},            {"-1 100000\n", std::nullopt}, {"100000 abc\n", std::nullopt},
      {"0 100000\n", 0.0},
  };
  for (const auto& c : cases) EXPECT_EQ(cpu_max_quota(c.text), c.want) << c.text;
}

TEST(CgroupMemoryBytes, TrimmedNumberAndMaxIsNone) {
  EXPECT_EQ(memory_bytes("12345\n"), 12345u);
  EXPECT_EQ(memory_bytes("max\n"), std::nullopt);
  EXPECT_EQ(memory_bytes(" \n"), std::nullopt);
}

TEST(CgroupV2Path, OnlyTheUnifiedLine) {
  EXPECT_EQ(v2_path("12:cpu,cpuacct:/a\n3:memory:/b\n"), std::nullopt);
  EXPECT_EQ(v2_path("1:name=systemd:/x\n0::/system.slice/app.service\n"), "/system.slice/app.service");
  EXPECT_EQ(v2_path("0::/a:b\n"), "/a:b");
  EXPECT_EQ(v2_path("0:/short\n0::/\n"), "/");
}

}  // namespace
