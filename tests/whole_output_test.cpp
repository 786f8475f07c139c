// An output appears under its name only when it is whole: the image of a
// create run and the text of /X are written out of sight and named at the
// end. Checked against the endings the program never sees (SIGKILL at
// moments spread over a run), and, through the fault-injecting build, on
// each way of keeping a file out of sight: while a write is held, nothing
// partial stands under the output's name, and a name taken meanwhile is
// refused and kept.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/test_support.h"

namespace quarvel_test {
namespace {

std::string Noise(int n, unsigned seed) {
  std::mt19937 random(seed);
  std::string text;
  for (int i = 0; i < n; ++i) text += std::to_string(random() % 32768) + "\n";
  return text;
}

// Each run's output is `out` in a folder of its own; the inputs lie
// elsewhere, so that whatever the run leaves in that folder is its doing.
class WholeOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string walk1 = inputs_.Write("walk1.txt", PriceWalk(65535, 1));
    const std::string walk2 = inputs_.Write("walk2.txt", PriceWalk(65535, 2));
    const std::string noise = inputs_.Write("noise.txt", Noise(20000, 3));
    const std::string stored = inputs_ / "stored.tga";
    ASSERT_EQ(0, quarvel_test::Run({"/E", stored, "300", walk1, walk2}).status);
    jobs_ = {
        {"/E of two walks", {"/E", "OUT", "16000", walk1, walk2}},
        {"/E of two walks as PNG", {"/E", "OUT", "16000", walk1, walk2}, "out.png"},
        {"/C of noise", {"/C", "OUT", "3000", noise}},
        {"/X of two series", {"/X", stored, "OUT"}},
    };
    for (const OutputJob& job : jobs_) {
      TempDir dir;
      const auto start = std::chrono::steady_clock::now();
      ASSERT_EQ(0, quarvel_test::Run(WithOutput(job, dir / job.output)).status) << job.name;
      durations_.push_back(std::chrono::steady_clock::now() - start);
      references_.push_back(ReadFile(dir / job.output));
    }
  }

  TempDir inputs_;
  std::vector<OutputJob> jobs_;
  std::vector<std::chrono::steady_clock::duration> durations_;
  std::vector<std::string> references_;
};

// kill -9, the out-of-memory killer, a container stopped, and a break (Ctrl+C):
// at ten moments spread over a run (over every band of the PNG, which two
// threads code), the output's name is either absent or holds the whole
// output, and nothing else is left in its folder.
TEST_F(WholeOutput, AKilledOrBrokenRunLeavesTheWholeOutputOrNothing) {
  for (const int signal : {SIGKILL, SIGINT}) {
    SCOPED_TRACE(signal == SIGKILL ? "SIGKILL" : "SIGINT");
    for (std::size_t j = 0; j < jobs_.size(); ++j) {
      SCOPED_TRACE(jobs_[j].name);
      int whole = 0;
      for (int moment = 1; moment <= 10; ++moment) {
        SCOPED_TRACE("at " + std::to_string(moment) + "/11 of a run");
        TempDir dir;
        const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        Child child(ProgramPath(), WithOutput(jobs_[j], dir / jobs_[j].output), out, out);
        ::close(out);
        // A break before the program's handler is in place would end it as
        // the shell's default does, which no program can help.
        if (signal == SIGINT) child.WaitUntil([&] { return child.CatchesBreaks(); });
        std::this_thread::sleep_for(durations_[j] * moment / 11);
        child.Signal(signal);
        const int status = child.Wait();
        if (signal == SIGINT) {
          EXPECT_EQ(0, status) << "a break ends a run quietly";
        }
        const std::vector<std::string> left = dir.Names();
        if (left.empty()) continue;
        ASSERT_EQ(std::vector<std::string>{jobs_[j].output}, left);
        ASSERT_TRUE(ReadFile(dir / jobs_[j].output) == references_[j]) << "a partial output under its name";
        ++whole;
      }
      std::printf("%s: %d of 10 runs had finished\n", jobs_[j].name, whole);
    }
  }
}

// Each way of keeping the output out of sight, the ones after the first
// forced by refusing those before them. While a write is held, the output's
// name is free (but for the last resort, which has no other way); when the
// run goes on, the whole output gets it and nothing else stays. A name
// taken while the run is held is refused at the end and kept as it is.
TEST_F(WholeOutput, NothingPartialUnderTheNameWhateverWayTheFileTakes) {
  struct Way {
    const char* name;
    PendingWay way;
    bool hidden;  // a hidden name stands for the output while it is written
  };
  const Way ways[] = {
      {"no name at all", PendingWay::kUnnamed, false},
      {"a hidden name, linked", PendingWay::kHiddenLinked, true},
      {"a hidden name, renamed", PendingWay::kHiddenRenamed, true},
      {"the final name", PendingWay::kFinalName, false},
  };
  const std::string fifo = inputs_ / "hold.fifo";
  const std::string said = inputs_ / "stdout.txt";
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    for (std::size_t j = 0; j < jobs_.size(); ++j) {
      SCOPED_TRACE(jobs_[j].name);
      for (const bool intruder : {false, true}) {
        if (intruder && way.way == PendingWay::kFinalName) continue;  // the name is ours from the start
        SCOPED_TRACE(intruder ? "the name is taken meanwhile" : "the name stays free");
        TempDir dir;
        const std::string name = jobs_[j].output;
        const std::string output = dir / name;
        ::unlink(fifo.c_str());
        ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
        RunOptions options;
        UsePendingWay(way.way, &options);
        options.program = FaultProgramPath();
        options.env["QUARVEL_HOLD_WRITE"] = fifo;
        const int out = CreateFileFd(said);
        Child child(options.program, WithOutput(jobs_[j], output), out, out, options.env);
        ::close(out);

        // The FIFO opens once the program waits in its second write.
        const int release = OpenFifoWriter(fifo);
        ASSERT_GE(release, 0) << "the program never reached its second write";
        const std::vector<std::string> during = dir.Names();
        if (way.way == PendingWay::kFinalName) {
          EXPECT_EQ(std::vector<std::string>{name}, during);
        } else if (way.hidden) {
          ASSERT_EQ(1u, during.size());
          EXPECT_EQ(dir / during[0], dir.HiddenFileOf(name));
        } else {
          EXPECT_TRUE(during.empty()) << during[0];
        }
        if (intruder) WriteFile(output, "someone else's\n");
        Feed(release, "x");
        ::close(release);
        const int status = child.Wait();

        EXPECT_EQ(std::vector<std::string>{name}, dir.Names());
        if (!intruder) {
          EXPECT_EQ(0, status) << ReadFile(said);
          EXPECT_TRUE(ReadFile(output) == references_[j]);
          continue;
        }
        EXPECT_EQ(1, status);
        const std::string message = "\nError: output file " + output + " already exists\n\n";
        const std::string text = ReadFile(said);
        ASSERT_GE(text.size(), message.size());
        EXPECT_EQ(message, text.substr(text.size() - message.size()));
        EXPECT_EQ("someone else's\n", ReadFile(output));
      }
    }
  }
}

}  // namespace
}  // namespace quarvel_test
