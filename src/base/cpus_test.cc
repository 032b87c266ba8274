/*
 * Runs CgroupCpuLimit over a table of made-up /proc texts, with a map serving as the file system,
 * so the quota cases don't depend on the machine. UsableCpus reads the real system and is held
 * only to its lower bound.
 */
#include "base/cpus.h"

#include <gtest/gtest.h>

#include <map>

namespace vantrel {
namespace {

constexpr std::string_view kV2Mount =
    "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
// The cpu hierarchy is mounted with a pod's group as its root, beside a cgroup2 mount; the tmpfs
// line fits neither version.
constexpr std::string_view kV1Mounts =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 /kubepods/pod1 /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
    "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

TEST(CgroupCpuLimit, QuotasOfBothVersions) {
  struct Case {
    std::string name;
    std::string cgroup;
    std::string_view mountinfo;
    std::map<std::string, std::string> files;
    std::optional<double> want;
  } cases[] = {
      {"v2 quota", "0::/app\n", kV2Mount, {{"/sys/fs/cgroup/app/cpu.max", "150000 100000\n"}}, 1.5},
      {"v2 no limit",
       "0::/app\n",
       kV2Mount,
       {{"/sys/fs/cgroup/app/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2 parent is tighter",
       "0::/a/b\n",
       kV2Mount,
       {{"/sys/fs/cgroup/a/b/cpu.max", "400000 100000\n"},
        {"/sys/fs/cgroup/a/cpu.max", "50000 100000\n"}},
       0.5},
      {"v2 in a container's namespace",
       "0::/\n",
       kV2Mount,
       {{"/sys/fs/cgroup/cpu.max", "200000 100000\n"}},
       2.0},
      {"v1 quota below the mount's root",
       "4:memory:/x\n3:cpu,cpuacct:/kubepods/pod1/c1\n0::/\n",
       kV1Mounts,
       {{"/sys/fs/cgroup/cpu,cpuacct/c1/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/c1/cpu.cfs_period_us", "100000\n"}},
       1.0},
      {"v1 without quota",
       "3:cpu,cpuacct:/kubepods/pod1\n",
       kV1Mounts,
       {{"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"no files", "0::/app\n", kV2Mount, {}, std::nullopt},
      {"garbage", "0::/app\n", kV2Mount, {{"/sys/fs/cgroup/app/cpu.max", "lots\n"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    // A path absent from the map reads as a missing file: in "v2 quota" the mount point has no
    // cpu.max, and the group's own 1.5 must still come through.
    auto read = [&](const std::string& path) -> std::optional<std::string> {
      auto it = c.files.find(path);
      if (it == c.files.end()) return std::nullopt;
      return it->second;
    };
    // The wanted quotients are exact in binary, so the doubles can be compared for equality.
    EXPECT_EQ(CgroupCpuLimit(c.cgroup, c.mountinfo, read), c.want) << c.name;
  }
}

TEST(UsableCpus, AtLeastOne) { EXPECT_GE(UsableCpus(), 1u); }

}  // namespace
}  // namespace vantrel
