// Reading files through the platform layer ends at the end of the file,
// whatever errno held before: a read loop that took an EINTR left over from
// an earlier call for an interrupted read would read on at the end for ever,
// and ctest's timeout fails the test. The reads run on the test's own
// thread: a deadline kept by a second thread twice timed out under wine
// although the reading had long ended (it takes milliseconds). Portable,
// like the platform layer.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/common.h"
#include "platform/platform.h"
#include "support/in_process_support.h"

namespace {

using namespace quarvel_test;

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
    EXPECT_EQ(c.text, ReadSomeUntilTheEnd(name));
    errno = EINTR;
    EXPECT_EQ(c.text, quarvel::SmallFileText(name));
  }
}

}  // namespace
