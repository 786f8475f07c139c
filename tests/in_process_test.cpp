// Whole runs of the program inside the test process, through the platform
// layer of whatever system the test runs on: the checks that must hold on
// every platform, with no process control of POSIX's (these also run on the
// cross targets, under wine and qemu-user).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/in_process_support.h"

namespace {

using namespace quarvel_test;

std::string Utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

fs::path PathOf(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

// The pixel count of an image's packets, or -1 when one is not a run-length
// packet or the data ends inside one.
long long PixelsOfPackets(const std::string& image) {
  long long pixels = 0;
  for (std::size_t i = 18; i < image.size(); i += 2) {
    const auto packet = static_cast<unsigned char>(image[i]);
    if (packet < 0x80 || i + 1 >= image.size()) return -1;
    pixels += packet - 127;
  }
  return pixels;
}

class InProcess : public ScratchDirTest {
 protected:
  InProcess() : ScratchDirTest("quarvel-in-process-") {}
  std::string At(const std::string& utf8Name) const { return Utf8(dir_ / PathOf(utf8Name)); }
};

// Header bytes that a text-mode file would translate (0x0A grows into CR LF
// on Windows, 0x1A ends the file when read back) and stored values that hold
// them too: the image on disk must be exactly the bytes written, and /X must
// give the values back with bare line feeds.
TEST_F(InProcess, ImagesAndTextAreBytesOnEveryPlatform) {
  for (const int width : {10, 13, 26}) {
    SCOPED_TRACE("width " + std::to_string(width));
    std::string values;
    std::string expected;
    for (int x = 0; x < width; ++x) {
      // 10, 13 and 26 in the stored doubles' bytes as well.
      const int value = x % 3 == 0 ? 10 : x % 3 == 1 ? 13 : 26 + x;
      values += std::to_string(value) + "\r\n";
      expected += std::to_string(value) + ".000000\n";
    }
    const std::string name = "w" + std::to_string(width);
    Spill(dir_ / (name + ".txt"), values);
    ASSERT_EQ(0, RunInProcess({"/E", At(name + ".tga"), "266", At(name + ".txt")}));
    const std::string image = Slurp(dir_ / (name + ".tga"));
    ASSERT_GE(image.size(), 20u);
    EXPECT_EQ(static_cast<char>(width), image[12]);
    EXPECT_EQ('\x0A', image[14]);  // height 266
    const long long height = static_cast<unsigned char>(image[14]) + 256 * static_cast<unsigned char>(image[15]);
    EXPECT_EQ(width * height, PixelsOfPackets(image));

    ASSERT_EQ(0, RunInProcess({"/X", At(name + ".tga"), At(name + ".out")}));
    EXPECT_EQ(expected, Slurp(dir_ / (name + ".out")));
  }
}

// Names beyond ASCII are opened and created as they are given (UTF-8), and a
// name followed by a slash does not name a plain file.
TEST_F(InProcess, FileNamesAsGiven) {
  const std::string input = At("werte-\xC3\xA9\xCE\xBB-\xE6\x95\xB0.txt");
  const std::string image = At("bild-\xC3\xB6\xE2\x82\xAC.tga");
  const std::string text = At("zur\xC3\xBC" "ck.txt");
  Spill(PathOf(input), "1\n4\n2\n8\n");
  ASSERT_EQ(0, RunInProcess({"/E", image, "100", input}));
  EXPECT_TRUE(fs::exists(PathOf(image)));
  ASSERT_EQ(0, RunInProcess({"/X", image, text}));
  EXPECT_EQ("1.000000\n4.000000\n2.000000\n8.000000\n", Slurp(PathOf(text)));

  EXPECT_TRUE(quarvel::PathExists(input.c_str()));
  EXPECT_FALSE(quarvel::PathExists((input + "/").c_str()));
  EXPECT_TRUE(quarvel::PathExists((Utf8(dir_) + "/").c_str()));
  EXPECT_FALSE(quarvel::PathExists(At("missing.txt").c_str()));
}

// An output that exists is never touched.
TEST_F(InProcess, NeverOverwrites) {
  Spill(dir_ / "v.txt", "1\n2\n3\n4\n");
  Spill(dir_ / "taken.tga", "keep");
  EXPECT_EQ(1, RunInProcess({"/C", At("taken.tga"), "100", At("v.txt")}));
  EXPECT_EQ("keep", Slurp(dir_ / "taken.tga"));
}

// The names in the folder, sorted.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(Utf8(entry.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

// A pending file is nowhere under its name until it is published, and then
// it is there whole, bytes as written; a name taken meanwhile is refused and
// kept; and a file that is discarded, or dropped unpublished, leaves nothing.
TEST_F(InProcess, PendingFilesAppearOnlyWhenPublished) {
  const std::string bytes("\n\r\x1A\n", 4);
  {
    quarvel::PendingFile file;
    ASSERT_EQ(quarvel::CreateResult::kCreated, quarvel::CreatePendingFile(At("new.bin").c_str(), &file));
    EXPECT_TRUE(quarvel::WriteAll(file.fd(), bytes.data(), bytes.size()));
    EXPECT_FALSE(fs::exists(dir_ / "new.bin"));
    EXPECT_TRUE(quarvel::CloseCopy(file.fd()));
    EXPECT_EQ(quarvel::PublishResult::kPublished, quarvel::PublishPendingFile(&file, At("new.bin").c_str()));
  }
  EXPECT_EQ(bytes, Slurp(dir_ / "new.bin"));
  EXPECT_EQ(std::vector<std::string>{"new.bin"}, Names(dir_));

  {
    quarvel::PendingFile file;
    ASSERT_EQ(quarvel::CreateResult::kCreated, quarvel::CreatePendingFile(At("late.bin").c_str(), &file));
    EXPECT_TRUE(quarvel::WriteAll(file.fd(), bytes.data(), bytes.size()));
    Spill(dir_ / "late.bin", "first");
    EXPECT_EQ(quarvel::PublishResult::kExists, quarvel::PublishPendingFile(&file, At("late.bin").c_str()));
    EXPECT_TRUE(quarvel::DiscardPendingFile(&file));
  }
  EXPECT_EQ("first", Slurp(dir_ / "late.bin"));

  {
    quarvel::PendingFile file;
    ASSERT_EQ(quarvel::CreateResult::kCreated, quarvel::CreatePendingFile(At("dropped.bin").c_str(), &file));
    EXPECT_TRUE(quarvel::WriteAll(file.fd(), bytes.data(), bytes.size()));
  }
  EXPECT_EQ((std::vector<std::string>{"late.bin", "new.bin"}), Names(dir_));
}

}  // namespace
