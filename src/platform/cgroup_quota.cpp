// The cgroup CPU quota, from the texts of /proc/self/cgroup and of the
// hierarchy's files (see cgroup_quota.h).
#include "platform/cgroup_quota.h"

#include <algorithm>
#include <string>

namespace quarvel {

namespace {

// The decimal number at the start of text, or -1.
long long LeadingNumber(std::string_view text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return -1;
  long long number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9' || number > 1000000000000LL) break;
    number = number * 10 + (c - '0');
  }
  return number;
}

// A CPU quota in whole processors, rounded up; 0 for none.
unsigned WholeProcessors(long long allowed, long long period) {
  if (allowed <= 0 || period <= 0) return 0;
  return static_cast<unsigned>(std::min<long long>((allowed + period - 1) / period, 1 << 20));
}

// The quota of a cgroup v2 directory: "cpu.max" holds "QUOTA PERIOD" or
// "max PERIOD".
unsigned QuotaV2(const std::string& directory, const CgroupFileReader& fileText) {
  const std::string limit = fileText(directory + "/cpu.max");
  const std::size_t space = limit.find(' ');
  if (space == std::string::npos) return 0;
  return WholeProcessors(LeadingNumber(limit), LeadingNumber(std::string_view(limit).substr(space + 1)));
}

// The quota of a cgroup v1 "cpu" directory; "cpu.cfs_quota_us" is -1 for none.
unsigned QuotaV1(const std::string& directory, const CgroupFileReader& fileText) {
  return WholeProcessors(LeadingNumber(fileText(directory + "/cpu.cfs_quota_us")),
                         LeadingNumber(fileText(directory + "/cpu.cfs_period_us")));
}

// The smallest quota on the way from the group up to the root of the
// hierarchy mounted at root; 0 when there is none.
unsigned SmallestQuota(const std::string& root, std::string group,
                       unsigned (*quotaOf)(const std::string&, const CgroupFileReader&),
                       const CgroupFileReader& fileText) {
  unsigned smallest = 0;
  if (group == "/") group.clear();
  for (;;) {
    const unsigned quota = quotaOf(root + group, fileText);
    if (quota != 0 && (smallest == 0 || quota < smallest)) smallest = quota;
    if (group.empty()) return smallest;
    group.erase(group.rfind('/'));
  }
}

}  // namespace

unsigned CgroupProcessorQuota(std::string_view membership, const CgroupFileReader& fileText) {
  unsigned smallest = 0;
  std::size_t line = 0;
  while (line < membership.size()) {
    std::size_t end = membership.find('\n', line);
    if (end == std::string::npos) end = membership.size();
    const std::string_view entry(membership.data() + line, end - line);
    line = end + 1;
    const std::size_t first = entry.find(':');
    const std::size_t second = first == std::string_view::npos ? first : entry.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = entry.substr(first + 1, second - first - 1);
    const std::string group(entry.substr(second + 1));
    unsigned quota = 0;
    if (entry.substr(0, first) == "0" && controllers.empty()) {
      quota = SmallestQuota("/sys/fs/cgroup", group, QuotaV2, fileText);
    } else if (controllers == "cpu" || controllers == "cpu,cpuacct" || controllers == "cpuacct,cpu") {
      quota = SmallestQuota("/sys/fs/cgroup/cpu", group, QuotaV1, fileText);
      if (quota == 0) quota = SmallestQuota("/sys/fs/cgroup/cpu,cpuacct", group, QuotaV1, fileText);
    }
    if (quota != 0 && (smallest == 0 || quota < smallest)) smallest = quota;
  }
  return smallest;
}

}  // namespace quarvel
