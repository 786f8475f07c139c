// Files past 4 GiB, whole runs inside the test process. The files are holes
// (a size set by truncation, no data written), so they take no disk space;
// built for Linux, whose file systems all make such holes. On a 32-bit system
// every way the program looks at a file (its attributes, opening, reading)
// must take 64-bit sizes and offsets, or such a file counts as missing or
// unreadable: these run on the 32-bit cross targets as well.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/in_process_support.h"

namespace {

using namespace quarvel_test;

constexpr std::uintmax_t kFourGiB = std::uintmax_t{1} << 32;

// A file of that many bytes, all of them a hole.
void MakeHole(const fs::path& path, std::uintmax_t size) {
  Spill(path, "");
  fs::resize_file(path, size);
}

struct RunResult {
  int status;
  std::string output;
};

RunResult RunProgram(const std::vector<std::string>& args) {
  testing::internal::CaptureStdout();
  const int status = RunInProcess(args);
  return {status, testing::internal::GetCapturedStdout()};
}

class LargeFiles : public ScratchDirTest {
 protected:
  LargeFiles() : ScratchDirTest("quarvel-large-") {}
  std::string At(const std::string& name) const { return (dir_ / name).string(); }
};

// The output path is tested before anything else is read: the value file and
// the image given here would each end the run with a message of their own.
TEST_F(LargeFiles, OutputPastFourGiBAlreadyExists) {
  Spill(dir_ / "one.txt", "1\n");
  Spill(dir_ / "not-an-image.tga", "no header here");
  const std::uintmax_t size = kFourGiB + 1;
  MakeHole(dir_ / "big.out", size);
  const std::vector<std::vector<std::string>> runs = {
      {"/C", At("big.out"), "100", At("one.txt")},
      {"/E", At("big.out"), "100", At("one.txt"), At("one.txt")},
      {"/X", At("not-an-image.tga"), At("big.out")},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args[0]);
    const RunResult run = RunProgram(args);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("\nError: output file " + At("big.out") + " already exists\n\n", run.output);
    EXPECT_EQ(size, fs::file_size(dir_ / "big.out"));
  }
}

// Only the stored values are read from an image: whatever follows them, even
// past 4 GiB, changes nothing.
TEST_F(LargeFiles, ImageFollowedByHolePastFourGiB) {
  Spill(dir_ / "a.txt", "3.25\n-1e300\n0x1p-1074\n7\n");
  Spill(dir_ / "b.txt", "1\n2\n3\n4\n");
  struct Case {
    std::string name;
    std::vector<std::string> inputs;
  };
  const std::vector<Case> cases = {{"one", {At("a.txt")}}, {"two", {At("a.txt"), At("b.txt")}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& name = c.name;
    std::vector<std::string> create = {"/E", At(name + ".tga"), "300"};
    create.insert(create.end(), c.inputs.begin(), c.inputs.end());
    ASSERT_EQ(0, RunProgram(create).status);
    const RunResult alone = RunProgram({"/X", At(name + ".tga"), At(name + "-alone.txt")});
    ASSERT_EQ(0, alone.status) << alone.output;

    fs::resize_file(dir_ / (name + ".tga"), kFourGiB + 12345);
    const RunResult followed = RunProgram({"/X", At(name + ".tga"), At(name + "-followed.txt")});
    EXPECT_EQ(0, followed.status);
    std::string expected = alone.output;
    expected.replace(expected.find("-alone.txt"), 10, "-followed.txt");
    EXPECT_EQ(expected, followed.output);
    EXPECT_EQ(Slurp(dir_ / (name + "-alone.txt")), Slurp(dir_ / (name + "-followed.txt")));
  }
}

// 4 GiB of NUL bytes, as the first or the second value file: NUL is neither
// white space nor the start of a number, so no read gets past the first byte
// and each one counts as a value; the count runs past the maximum as with a
// word among numbers, after one buffer of the file has been read.
TEST_F(LargeFiles, ValueFileOfFourGiBOfNulBytes) {
  MakeHole(dir_ / "nul.txt", kFourGiB);
  Spill(dir_ / "three.txt", "1\n2\n3\n");
  const std::vector<std::vector<std::string>> runs = {
      {"/C", At("out1.tga"), "100", At("nul.txt")},
      {"/E", At("out2.tga"), "300", At("three.txt"), At("nul.txt")},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args[0]);
    const RunResult run = RunProgram(args);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("\nError: maximum number of x-axis values is 65535\n\n", run.output);
    EXPECT_FALSE(fs::exists(args[1]));
  }
}

}  // namespace
