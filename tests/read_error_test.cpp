// Read failures (EIO injected by the fault-seam binary after N bytes) are
// reported as failures, never taken for the end of a file.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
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

// An input that is there but may not be read: the program runs as an
// unprivileged user on files it has no permission for. Opening it fails at
// once, whichever input it is, and nothing is created; a time limit turns a
// retry that never ends into a failure of the test.
TEST(ReadErrors, InputThatCannotBeOpenedIsRefusedAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run the program as another user";
  TempDir dir;
  ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0777));  // the other user's outputs go here
  const std::string values = dir.Write("values.txt", Numbers(100));
  const std::string lockedValues = dir.Write("locked.txt", Numbers(100));
  ASSERT_EQ(0, quarvel_test::Run({"/E", dir / "image.tga", "200", values}).status);
  const std::string lockedImage = dir.Write("locked.tga", ReadFile(dir / "image.tga"));
  for (const std::string& path : {lockedValues, lockedImage}) ASSERT_EQ(0, ::chmod(path.c_str(), 0));
  RunOptions options;
  options.uid = options.gid = 65534;
  options.timeLimitSeconds = 10;
  // That user may not be able to reach the build's own binary.
  options.program = ProgramCopyIn(dir);
  // Control: the same user reads and writes everything else here.
  const RunResult control = quarvel_test::Run({"/E", dir / "control.tga", "200", values, values}, options);
  ASSERT_EQ(0, control.status) << control.out << control.err;
  ASSERT_EQ(0, quarvel_test::Run({"/X", dir / "control.tga", dir / "control.txt"}, options).status);

  struct Case {
    std::vector<std::string> args;
    std::string named;
    std::string output;
  };
  const Case cases[] = {
      {{"/C", dir / "out.tga", "200", lockedValues}, lockedValues, "out.tga"},
      {{"/E", dir / "out.tga", "200", values, lockedValues}, lockedValues, "out.tga"},
      {{"/D", dir / "out.tga", "200", lockedValues, values}, lockedValues, "out.tga"},
      {{"/X", lockedImage, dir / "out.txt"}, lockedImage, "out.txt"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += " " + arg;
    SCOPED_TRACE(line);
    const RunResult run = quarvel_test::Run(c.args, options);
    EXPECT_EQ("\nError: cannot open input file " + c.named + "\n\n", run.out);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("", run.err);
    EXPECT_FALSE(dir.Exists(c.output));
  }
}

}  // namespace
}  // namespace quarvel_test
