// Reading files through the platform layer ends at the end of the file,
// whatever errno held before: a read loop that took an EINTR left over from
// an earlier call for an interrupted read would read on at the end for ever.
// Each reading runs on a thread of its own with a deadline, so that such a
// loop fails the test instead of hanging it. Portable, like the platform
// layer.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/common.h"
#include "platform/platform.h"
#include "support/in_process_support.h"

namespace {

using namespace quarvel_test;

// What work returns, or nothing when it has not returned within the
// deadline. A thread that overruns it is left to itself: the test has failed.
// A read that never ends is what it catches, so the deadline is far beyond
// any machine's pace: under wine, beside the other targets' tests, one of
// these reads once took over 10 seconds (it takes 22 ms).
std::optional<std::string> WithinDeadline(std::function<std::string()> work) {
  auto task = std::make_shared<std::packaged_task<std::string()>>(std::move(work));
  std::future<std::string> result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// The whole file through ReadSome with EINTR in errno before every read;
// "<failed>" when a read fails.
std::string ReadSomeUntilTheEnd(const std::string& path) {
  quarvel::UniqueFd file;
  if (!quarvel::OpenForReading(path.c_str(), &file)) return "<failed>";
  std::string text;
  char chunk[7];
  for (;;) {
    errno = EINTR;
    const std::ptrdiff_t got = quarvel::ReadSome(file.get(), chunk, sizeof chunk);
    if (got == 0) return text;
    if (got < 0) return "<failed>";
    text.append(chunk, static_cast<std::size_t>(got));
  }
}

class PlatformFiles : public ScratchDirTest {
 protected:
  PlatformFiles() : ScratchDirTest("quarvel-platform-files-") {}
};

TEST_F(PlatformFiles, ReadsEndAtTheEndWhateverErrnoHeldBefore) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"an empty file", ""},
      {"one short read", "0::/\n"},
      {"many reads, more than one of SmallFileText's, the last one short", std::string(1000, 'x') + "end\n"},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / ("file" + std::to_string(number++));
    Spill(path, c.text);
    const std::u8string utf8 = path.u8string();
    const std::string name(utf8.begin(), utf8.end());
    const std::optional<std::string> bySome = WithinDeadline([name] { return ReadSomeUntilTheEnd(name); });
    ASSERT_TRUE(bySome.has_value()) << "ReadSome read on at the end of the file";
    EXPECT_EQ(c.text, *bySome);
    const std::optional<std::string> whole = WithinDeadline([name] {
      errno = EINTR;
      return quarvel::SmallFileText(name);
    });
    ASSERT_TRUE(whole.has_value()) << "SmallFileText read on at the end of the file";
    EXPECT_EQ(c.text, *whole);
  }
}

}  // namespace
