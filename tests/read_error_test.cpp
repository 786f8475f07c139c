// Read failures (EIO injected by the fault-seam binary after N bytes) are
// reported as failures, never taken for the end of a file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace quarvel_test {
namespace {

RunResult RunFailingReads(long afterBytes, const std::vector<std::string>& args) {
  RunOptions options;
  options.program = FaultProgramPath();
  options.env["QUARVEL_FAIL_READ_AFTER"] = std::to_string(afterBytes);
  return Run(args, options);
}

std::string Numbers(int count) {
  std::vector<double> values;
  for (int i = 0; i < count; ++i) values.push_back(i % 7 + 0.25 * i);
  return ValuesText(values);
}

TEST(ReadErrors, ValueFileThatFailsPartWayIsRefused) {
  TempDir dir;
  const std::string first = dir.Write("first.txt", Numbers(100));
  const std::string second = dir.Write("second.txt", Numbers(100));
  const auto firstSize = static_cast<long>(ReadFile(first).size());
  struct Case {
    long after;
    bool twoFiles;
    std::string named;
  };
  for (const Case& c : {Case{0, false, first}, Case{40, false, first}, Case{40, true, first},
                        Case{firstSize + 40, true, second}}) {
    std::vector<std::string> args = {"/E", dir / "out.tga", "200", first};
    if (c.twoFiles) args.push_back(second);
    const RunResult run = RunFailingReads(c.after, args);
    EXPECT_EQ("\nError: cannot read input file " + c.named + "\n\n", run.out) << "after " << c.after;
    EXPECT_EQ(1, run.status);
    EXPECT_FALSE(dir.Exists("out.tga"));
  }
  // Control: with the limit beyond both files the same run succeeds.
  const RunResult whole = RunFailingReads(1 << 20, {"/E", dir / "out.tga", "200", first, second});
  EXPECT_EQ(0, whole.status) << whole.out;
  EXPECT_TRUE(dir.Exists("out.tga"));
}

TEST(ReadErrors, ImageThatFailsPartWayIsRefused) {
  TempDir dir;
  const std::string values = dir.Write("values.txt", Numbers(50));
  ASSERT_EQ(0, quarvel_test::Run({"/E", dir / "image.tga", "100", values}).status);
  struct Case {
    long after;
    std::string message;
  };
  for (const Case& c : {Case{0, "\nError: invalid header input file " + (dir / "image.tga") + "\n\n"},
                        Case{17, "\nError: invalid header input file " + (dir / "image.tga") + "\n\n"},
                        Case{18, "\nError: cannot read input file\n\n"},
                        Case{400, "\nError: cannot read input file\n\n"}}) {
    const RunResult run = RunFailingReads(c.after, {"/X", dir / "image.tga", dir / "out.txt"});
    EXPECT_EQ(c.message, run.out) << "after " << c.after;
    EXPECT_EQ(1, run.status);
    EXPECT_FALSE(dir.Exists("out.txt"));
  }
}

}  // namespace
}  // namespace quarvel_test
