// The CPU quota that Linux's cgroups give a process decides whether the image
// writer starts its output thread; a misread quota costs only speed, which no
// other test would notice. Read here from fixture files, v1 and v2. So does
// where the PNG writer's second thread is placed.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "platform/cgroup_quota.h"
#include "platform/platform.h"

namespace {

struct QuotaCase {
  const char* name;
  std::string membership;                      // /proc/self/cgroup
  std::map<std::string, std::string> files;    // below /sys/fs/cgroup
  unsigned quota;
};

TEST(CgroupQuota, WholeProcessorsFromTheSmallestQuotaOnTheWayUp) {
  const std::string v2 = "/sys/fs/cgroup";
  const std::string v1 = "/sys/fs/cgroup/cpu,cpuacct";
  const QuotaCase cases[] = {
      {"v2, no limit anywhere", "0::/user.slice/app\n",
       {{v2 + "/user.slice/app/cpu.max", "max 100000\n"}, {v2 + "/user.slice/cpu.max", "max 100000\n"}}, 0},
      {"v2, 1.5 processors round up to 2", "0::/user.slice/app\n", {{v2 + "/user.slice/app/cpu.max", "150000 100000\n"}},
       2},
      {"v2, exactly one", "0::/a\n", {{v2 + "/a/cpu.max", "100000 100000\n"}}, 1},
      {"v2, a parent's limit under an unlimited group", "0::/a/b/c\n",
       {{v2 + "/a/b/c/cpu.max", "max 100000\n"}, {v2 + "/a/cpu.max", "50000 100000\n"}}, 1},
      {"v2, the smallest of group and parents", "0::/a/b\n",
       {{v2 + "/a/b/cpu.max", "300000 100000\n"}, {v2 + "/a/cpu.max", "200000 100000\n"}, {v2 + "/cpu.max", "800000 100000\n"}},
       2},
      {"v2, the root group itself", "0::/\n", {{v2 + "/cpu.max", "250000 100000\n"}}, 3},
      {"v2, another period", "0::/a\n", {{v2 + "/a/cpu.max", "20000 10000\n"}}, 2},
      // Numbers of many digits, every digit among them: a number read in
      // another base, or one refused for a digit, gives another quota.
      {"v2, a parent's quota of many digits under an unlimited group", "0::/a/b\n",
       {{v2 + "/a/b/cpu.max", "max 100000\n"}, {v2 + "/a/cpu.max", "987654 100000\n"}}, 10},
      {"v2, 123.456789 processors round up to 124", "0::/a\n", {{v2 + "/a/cpu.max", "123456789 1000000\n"}}, 124},
      {"v1, quota and period of many digits", "4:cpu:/x\n",
       {{"/sys/fs/cgroup/cpu/x/cpu.cfs_quota_us", "975310\n"}, {"/sys/fs/cgroup/cpu/x/cpu.cfs_period_us", "86420\n"}},
       12},
      {"v2, a quota too long for any number: the most processors", "0::/a\n",
       {{v2 + "/a/cpu.max", "9999999999999999999 1\n"}}, 1u << 20},
      {"v1 with cpu and cpuacct together", "5:cpu,cpuacct:/docker/abc\n",
       {{v1 + "/docker/abc/cpu.cfs_quota_us", "250000\n"}, {v1 + "/docker/abc/cpu.cfs_period_us", "100000\n"}}, 3},
      {"v1 mounted as cpu alone", "5:cpuacct,cpu:/docker/abc\n",
       {{"/sys/fs/cgroup/cpu/docker/abc/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpu/docker/abc/cpu.cfs_period_us", "100000\n"}},
       1},
      {"v1, no quota (-1)", "3:cpu:/x\n", {{"/sys/fs/cgroup/cpu/x/cpu.cfs_quota_us", "-1\n"},
                                          {"/sys/fs/cgroup/cpu/x/cpu.cfs_period_us", "100000\n"}},
       0},
      {"v1 lines of other controllers are not quotas", "7:memory:/x\n2:cpuset:/x\n",
       {{"/sys/fs/cgroup/memory/x/cpu.cfs_quota_us", "100000\n"}, {"/sys/fs/cgroup/memory/x/cpu.cfs_period_us", "100000\n"}},
       0},
      {"v1 and v2 lines: the smaller wins", "5:cpu,cpuacct:/a\n0::/b\n",
       {{v1 + "/a/cpu.cfs_quota_us", "400000\n"}, {v1 + "/a/cpu.cfs_period_us", "100000\n"},
        {v2 + "/b/cpu.max", "200000 100000\n"}},
       2},
      {"malformed lines are passed over", "garbage\n0:\n1:cpu\n0::/a\n", {{v2 + "/a/cpu.max", "100000 100000\n"}}, 1},
      {"a v2 line with controllers is no v2 line", "0:cpu:/a\n", {{v2 + "/a/cpu.max", "100000 100000\n"}}, 0},
      {"malformed cpu.max: no period", "0::/a\n", {{v2 + "/a/cpu.max", "100000\n"}}, 0},
      {"malformed cpu.max: no number", "0::/a\n", {{v2 + "/a/cpu.max", "lots 100000\n"}}, 0},
      {"malformed cpu.max: period 0", "0::/a\n", {{v2 + "/a/cpu.max", "100000 0\n"}}, 0},
      {"no cgroup files at all", "0::/a\n", {}, 0},
      {"no membership", "", {{v2 + "/cpu.max", "100000 100000\n"}}, 0},
      {"a last line without its line end", "0::/a", {{v2 + "/a/cpu.max", "200000 100000"}}, 2},
  };
  for (const QuotaCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fileText = [&](const std::string& path) {
      const auto found = c.files.find(path);
      return found == c.files.end() ? std::string() : found->second;
    };
    EXPECT_EQ(c.quota, quarvel::CgroupProcessorQuota(c.membership, fileText));
  }
}

// A thread kept off the caller's processor may use every other processor
// the process may, and once let run anywhere all of them again: a thread
// left held to one processor would slow the writer wherever that one is
// busy.
TEST(ThreadPlacement, KeptOffTheCallersProcessorUntilLetRunAnywhere) {
  cpu_set_t allowed;
  ASSERT_EQ(0, ::sched_getaffinity(0, sizeof allowed, &allowed));
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "the process may use one processor only";
  std::atomic<bool> done = false;
  std::thread thread([&] {
    while (!done.load()) std::this_thread::yield();
  });
  quarvel::KeepOffThisProcessor(thread);
  cpu_set_t kept;
  ASSERT_EQ(0, ::pthread_getaffinity_np(thread.native_handle(), sizeof kept, &kept));
  cpu_set_t within;
  CPU_AND(&within, &kept, &allowed);
  EXPECT_EQ(CPU_COUNT(&allowed) - 1, CPU_COUNT(&kept));
  EXPECT_TRUE(CPU_EQUAL(&within, &kept)) << "only processors the process may use";
  quarvel::LetRunAnywhere(thread);
  cpu_set_t again;
  ASSERT_EQ(0, ::pthread_getaffinity_np(thread.native_handle(), sizeof again, &again));
  EXPECT_TRUE(CPU_EQUAL(&again, &allowed));
  done = true;
  thread.join();
}

}  // namespace
