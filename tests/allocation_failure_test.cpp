// Every allocation of a run failed in turn, in every mode: each run ends
// with status 0 and the output of a run where nothing failed, or with status
// 1, "cannot allocate enough memory" last and nothing left in the output's
// folder; never with a signal (an abort on std::bad_alloc among them).
//
// Twice over: through the program's own allocation seam (the fault-injecting
// build), on every build, sanitizers included; and through malloc, calloc
// and realloc themselves, as every part of the process calls them (C and C++
// libraries included), with an LD_PRELOAD shim in the plain build only.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using quarvel_test::ReadFile;
using quarvel_test::RunOptions;
using quarvel_test::RunResult;
using quarvel_test::TempDir;

constexpr const char kNoMemory[] = "\nError: cannot allocate enough memory\n\n";

// How a run's allocations are counted and failed.
struct Failing {
  std::string program;
  std::map<std::string, std::string> env;  // always added
  const char* failAt;                      // the Nth allocation fails
  const char* countTo;                     // the run's allocations written to a file
};

struct Mode {
  const char* name;
  std::vector<std::string> args;  // OUT stands for the output path
  std::string output;             // the output's name
};

class EachAllocation : public testing::Test {
 protected:
  void SetUp() override {
    const std::string one = inputs_.Write("one.txt", Values(200, 1));
    const std::string two = inputs_.Write("two.txt", Values(200, 2));
    // Large enough that the writer hands its writing to a second thread.
    const std::string wide = inputs_.Write("wide.txt", Values(30000, 3));
    for (const char* image : {"stored.tga", "stored.png"}) {
      ASSERT_EQ(0, quarvel_test::Run({"/E", inputs_ / image, "300", one, two}).status);
    }
    modes_ = {
        {"/C to TGA", {"/C", "OUT", "150", one}, "graph.tga"},
        {"/C to PNG", {"/C", "OUT", "150", one}, "graph.png"},
        {"/D to TGA, two series", {"/D", "OUT", "150", one, two}, "graph.tga"},
        {"/D to PNG, two series", {"/D", "OUT", "150", one, two}, "graph.png"},
        {"/E to TGA", {"/E", "OUT", "300", one, two}, "graph.tga"},
        {"/E to PNG", {"/E", "OUT", "300", one, two}, "graph.png"},
        {"/C to TGA, written on a second thread", {"/C", "OUT", "1000", wide}, "graph.tga"},
        {"/E to PNG, coded in bands on two threads", {"/E", "OUT", "1000", wide}, "graph.png"},
        {"/X of a TGA", {"/X", inputs_ / "stored.tga", "OUT"}, "values.txt"},
        {"/X of a PNG", {"/X", inputs_ / "stored.png", "OUT"}, "values.txt"},
    };
  }

  static std::string Values(unsigned count, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> value(-50.0, 50.0);
    std::string text;
    for (unsigned i = 0; i < count; ++i) text += std::to_string(value(random)) + "\n";
    return text;
  }

  static RunResult RunMode(const Mode& mode, const TempDir& folder, const Failing& failing,
                           const std::map<std::string, std::string>& env) {
    std::vector<std::string> args = mode.args;
    for (std::string& arg : args) {
      if (arg == "OUT") arg = folder / mode.output;
    }
    RunOptions options;
    options.program = failing.program;
    options.env = failing.env;
    for (const auto& [name, value] : env) options.env[name] = value;
    RunResult run = quarvel_test::Run(args, options);
    // The output's folder named alike in every run.
    for (std::size_t at = run.out.find(folder.path()); at != std::string::npos; at = run.out.find(folder.path())) {
      run.out.replace(at, folder.path().size(), "DIR");
    }
    return run;
  }

  // Each mode: a run with nothing failed, counting; then one run for each
  // allocation it made, that allocation failed.
  void FailEachInTurn(const Failing& failing) {
    for (const Mode& mode : modes_) {
      SCOPED_TRACE(mode.name);
      const TempDir whole;
      const std::string countFile = inputs_ / "count";
      const RunResult good = RunMode(mode, whole, failing, {{failing.countTo, countFile}});
      ASSERT_EQ(0, good.status) << good.out;
      const std::string output = ReadFile(whole / mode.output);
      const long count = std::stol(ReadFile(countFile));
      ASSERT_GT(count, 0);
      long refused = 0;
      for (long n = 1; n <= count; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(count));
        const TempDir folder;
        const RunResult run = RunMode(mode, folder, failing, {{failing.failAt, std::to_string(n)}});
        if (run.status == 0) {
          // A failure the run could do without (a sort's scratch buffer,
          // a second thread): the same output.
          EXPECT_EQ(good.out, run.out);
          EXPECT_EQ(output, ReadFile(folder / mode.output));
          continue;
        }
        ++refused;
        EXPECT_EQ(1, run.status) << run.out << run.err;
        EXPECT_TRUE(run.out.size() >= sizeof kNoMemory - 1 &&
                    run.out.compare(run.out.size() - (sizeof kNoMemory - 1), std::string::npos, kNoMemory) == 0)
            << run.out;
        EXPECT_EQ(std::vector<std::string>{}, folder.Names());
      }
      EXPECT_GT(refused, 0) << "no allocation of the run was needed";
    }
  }

  TempDir inputs_;
  std::vector<Mode> modes_;
};

TEST_F(EachAllocation, OfTheProgramsOwnSeam) {
  FailEachInTurn({quarvel_test::FaultProgramPath(), {}, "QUARVEL_FAIL_ALLOCATION", "QUARVEL_COUNT_ALLOCATIONS"});
}

TEST_F(EachAllocation, OfTheWholeProcess) {
#if defined(QUARVEL_SANITIZED) || !defined(QUARVEL_MALLOC_SHIM)
  GTEST_SKIP() << "needs the plain build, linked to the shared C library (a sanitizer owns malloc itself)";
#else
  FailEachInTurn({quarvel_test::ProgramPath(), {{"LD_PRELOAD", QUARVEL_MALLOC_SHIM}}, "QUARVEL_FAIL_MALLOC",
                  "QUARVEL_COUNT_MALLOC"});
#endif
}

}  // namespace
