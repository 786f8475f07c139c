// The CPU quota that Linux's cgroups set for a process, read from the text of
// their files. Plain text parsing that asks nothing of the system: the files
// come through a reader, so that it runs on fixtures anywhere.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quarvel {

// Reads a file of the cgroup hierarchy: its text, "" when it cannot.
using CgroupFileReader = std::function<std::string(const std::string&)>;

// The quota in whole processors rounded up, the smallest on the way from the
// process's groups up to the roots; 0 when there is none. membership: the
// text of /proc/self/cgroup, lines "ID:CONTROLLERS:PATH" (the v2 one with ID
// 0 and no controllers); the quotas are read through fileText from
// /sys/fs/cgroup ("cpu.max" of v2, "cpu.cfs_quota_us" and "cpu.cfs_period_us"
// of v1's cpu controller).
unsigned CgroupProcessorQuota(std::string_view membership, const CgroupFileReader& fileText);

}  // namespace quarvel
