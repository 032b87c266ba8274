#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// The CPU time the process's control group may use, in CPUs (a quota of
// 150000 per period of 100000 is 1.5), from the texts of /proc/self/cgroup
// and /proc/self/mountinfo; `read` gives a file's content, or nullopt.
// cgroup v2 (cpu.max) and v1 (cpu.cfs_quota_us and cpu.cfs_period_us); the
// group's ancestors within the mount count too, the tightest wins. Nullopt
// when no limit is set or none can be found.
std::optional<double> CgroupCpuLimit(
    std::string_view cgroup, std::string_view mountinfo,
    const std::function<std::optional<std::string>(const std::string& path)>& read);

// How many CPUs the process may use: those of its affinity mask, fewer when
// its control group's CPU quota is lower (rounded up), at least 1.
unsigned UsableCpus();

}  // namespace vantrel
