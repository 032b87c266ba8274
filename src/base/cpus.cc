/*
 * Turns the affinity mask and the control group's CPU quotas into one CPU count. UsableCpus reads
 * two /proc texts and passes them, with its file reader, to CgroupCpuLimit, which matches a group
 * line to the mount of its hierarchy, lists the group's directories up to that mount and keeps the
 * smallest quota found. The pieces cut out on the way are views, so the texts must outlive them.
 * Missing or malformed input is skipped without an error, which leaves the affinity count in
 * force.
 */
#include "base/cpus.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <vector>

namespace vantrel {
namespace {

// Empty pieces are kept and even an empty text gives one piece, so element 0 exists without a
// check: "0::/app" becomes "0", "" and "/app".
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The whole text must be a number once trailing newlines and blanks are gone: "100000\n" gives
// 100000, "lots" gives nullopt.
std::optional<double> Number(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Where a hierarchy is mounted: its mount point and the group that is its
// root (not "/" inside a container that sees only its own group).
struct Mount {
  std::string point;
  std::string root;
};

// cgroup2 mounts, or v1 mounts carrying the "cpu" controller.
std::optional<Mount> FindMount(std::string_view mountinfo, bool v2) {
  for (std::string_view line : Split(mountinfo, '\n')) {
    // "id parent major:minor root point options... - fstype source superoptions"
    size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    std::vector<std::string_view> left = Split(line.substr(0, dash), ' ');
    std::vector<std::string_view> right = Split(line.substr(dash + 3), ' ');
    if (left.size() < 5 || right.empty()) continue;
    if (v2) {
      if (right[0] != "cgroup2") continue;
    } else {
      if (right[0] != "cgroup" || right.size() < 3) continue;
      bool cpu = false;
      for (std::string_view option : Split(right[2], ',')) cpu = cpu || option == "cpu";
      if (!cpu) continue;
    }
    // The first match wins. Before the dash, field 3 is the root and field 4 the mount point,
    // counted from 0.
    return Mount{std::string(left[4]), std::string(left[3])};
  }
  return std::nullopt;
}

// The group's directories from itself up to the mount's root.
std::vector<std::string> Directories(const Mount& mount, std::string_view group) {
  std::string relative(group);
  // With root "/kubepods/pod1" the group "/kubepods/pod1/c1" becomes "/c1", its path below the
  // mount point.
  if (mount.root != "/" && relative.starts_with(mount.root)) {
    relative = relative.substr(mount.root.size());
  }
  std::vector<std::string> dirs;
  for (;;) {
    while (relative.size() > 1 && relative.back() == '/') relative.pop_back();
    dirs.push_back(mount.point + (relative == "/" ? "" : relative));
    if (relative.empty() || relative == "/") return dirs;
    size_t slash = relative.rfind('/');
    // The parent of "/a" is "/", so the mount point itself comes last: "/a/b" is followed by "/a"
    // and then "/".
    relative = slash == 0 || slash == std::string::npos ? "/" : relative.substr(0, slash);
  }
}

}  // namespace

std::optional<double> CgroupCpuLimit(
    std::string_view cgroup, std::string_view mountinfo,
    const std::function<std::optional<std::string>(const std::string& path)>& read) {
  std::optional<double> limit;
  auto take = [&](double cpus) {
    if (cpus > 0 && (!limit || cpus < *limit)) limit = cpus;
  };
  for (std::string_view line : Split(cgroup, '\n')) {
    // "hierarchy-id:controllers:path"
    std::vector<std::string_view> fields = Split(line, ':');
    if (fields.size() < 3) continue;
    // Cut from the line, not taken from fields[2], since a path may itself hold colons; the 2
    // counts the two separators before it.
    std::string_view path = line.substr(fields[0].size() + fields[1].size() + 2);
    bool v2 = fields[0] == "0" && fields[1].empty();
    if (!v2) {
      bool cpu = false;
      for (std::string_view c : Split(fields[1], ',')) cpu = cpu || c == "cpu";
      if (!cpu) continue;
    }
    std::optional<Mount> mount = FindMount(mountinfo, v2);
    if (!mount) continue;
    for (const std::string& dir : Directories(*mount, path)) {
      if (v2) {
        // "max 100000", or "quota period"
        std::optional<std::string> max = read(dir + "/cpu.max");
        // A directory without the file sets no limit of its own, but its ancestors still may.
        if (!max) continue;
        std::vector<std::string_view> parts = Split(*max, ' ');
        if (parts.size() < 2 || parts[0] == "max") continue;
        std::optional<double> quota = Number(parts[0]), period = Number(parts[1]);
        if (quota && period && *period > 0) take(*quota / *period);
      } else {
        std::optional<std::string> q = read(dir + "/cpu.cfs_quota_us");
        std::optional<std::string> p = read(dir + "/cpu.cfs_period_us");
        if (!q || !p) continue;
        std::optional<double> quota = Number(*q), period = Number(*p);
        // A quota of -1 is none.
        if (quota && period && *quota > 0 && *period > 0) take(*quota / *period);
      }
    }
  }
  return limit;
}

unsigned UsableCpus() {
  unsigned cpus = 2;
  cpu_set_t set;
  // The initial 2 stays only when the mask can't be read.
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = std::max(1, CPU_COUNT(&set));
  auto read = [](const std::string& path) -> std::optional<std::string> {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  std::optional<std::string> cgroup = read("/proc/self/cgroup");
  std::optional<std::string> mountinfo = read("/proc/self/mountinfo");
  if (cgroup && mountinfo) {
    if (std::optional<double> limit = CgroupCpuLimit(*cgroup, *mountinfo, read)) {
      // A limit of 1.5 gives 2 and one of 0.5 gives 1; the 1e-9 keeps a quotient a hair above a
      // whole number from being rounded up to the next.
      cpus = std::min(cpus, static_cast<unsigned>(std::max(1.0, std::ceil(*limit - 1e-9))));
    }
  }
  return std::max(cpus, 1u);
}

}  // namespace vantrel
