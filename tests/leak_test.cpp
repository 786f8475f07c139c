// Runs of every kind, ending in success or in each kind of failure, under
// valgrind: whatever path a run takes, every block it allocated is released
// and no descriptor beyond standard input, output and error is left open.
#include <gtest/gtest.h>

#ifdef QUARVEL_SANITIZED

TEST(LeakTest, NeedsAnUninstrumentedBuild) {
  GTEST_SKIP() << "valgrind cannot run programs built with AddressSanitizer";
}

#else

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using namespace quarvel_test;

constexpr const char* kValgrind = "/usr/bin/valgrind";

// Descriptors that the test process holds would be inherited by valgrind's
// child and counted against the program; only 0, 1 and 2 may pass on.
void CloseOnExecBeyondStandardStreams() {
  DIR* fds = ::opendir("/proc/self/fd");
  ASSERT_NE(nullptr, fds);
  while (const dirent* entry = ::readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    if (fd > 2) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  ::closedir(fds);
}

// What valgrind's report says about heap and descriptors; empty when clean.
std::string ReportProblems(const std::string& report) {
  std::string problems;
  std::smatch match;
  if (!std::regex_search(report, match, std::regex("ERROR SUMMARY: ([0-9,]+) errors")) || match[1] != "0") {
    problems += "memory errors or leaks reported; ";
  }
  const std::regex lost("(definitely|indirectly|possibly) lost: ([0-9,]+) bytes");
  for (auto it = std::sregex_iterator(report.begin(), report.end(), lost); it != std::sregex_iterator(); ++it) {
    if ((*it)[2] != "0") problems += (*it)[0].str() + "; ";
  }
  if (report.find("All heap blocks were freed") == std::string::npos &&
      report.find("definitely lost:") == std::string::npos) {
    problems += "no heap summary; ";
  }
  // Descriptors beyond 0, 1 and 2 that the program did not open but was
  // handed at start (marked "<inherited from parent>") are not its own.
  if (!std::regex_search(report, match, std::regex("FILE DESCRIPTORS: ([0-9]+) open"))) {
    problems += "no descriptor summary; ";
    return problems;
  }
  const int open = std::stoi(match[1]);
  int inherited = 0;
  const std::regex entry(R"(Open [^\n]*?(?:descriptor|socket) ([0-9]+)[^\n]*\n==[0-9]+==\s+(<inherited from parent>)?)");
  for (auto it = std::sregex_iterator(report.begin(), report.end(), entry); it != std::sregex_iterator(); ++it) {
    const int fd = std::stoi((*it)[1]);
    if (fd <= 2) continue;
    if ((*it)[2].matched) {
      ++inherited;
    } else {
      problems += "descriptor " + (*it)[1].str() + " left open; ";
    }
  }
  if (open - inherited != 3) problems += match[0].str() + " at exit, " + std::to_string(inherited) + " inherited; ";
  return problems;
}

std::string ImagePackets(const std::string& image, std::uint64_t keepPixels) {
  // The image cut at the first packet boundary that holds keepPixels pixels.
  std::size_t end = 18;
  std::uint64_t pixels = 0;
  while (end + 1 < image.size() && pixels < keepPixels) {
    pixels += static_cast<unsigned char>(image[end]) - 127u;
    end += 2;
  }
  return image.substr(0, end);
}

struct LeakCase {
  const char* name;
  std::function<std::vector<std::string>(const TempDir&)> args;
  int status;
  const char* message;  // part of the program's output that shows the path taken
  bool faulty = false;  // run the fault-injection build
  const char* failAllocation = nullptr;
  long long fileSizeLimit = -1;
  const char* failReadAfter = nullptr;  // bytes read before reads fail
  bool hiddenName = false;              // written under a hidden name (faulty)
};

TEST(LeakTest, EveryRunReleasesItsMemoryAndDescriptors) {
  ASSERT_EQ(0, ::access(kValgrind, X_OK)) << kValgrind << " is required for this test (apt-get install valgrind)";
  CloseOnExecBeyondStandardStreams();

  TempDir dir;
  const std::string a = dir.Write("a.txt", ValuesText({1, 2, 3, 4, 5, 6, 7, 8}));
  const std::string b = dir.Write("b.txt", ValuesText({8, 6, 4, 2, 1, 3, 5, 7}));
  const std::string c = dir.Write("c.txt", ValuesText({1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // Images made without valgrind for the extract runs: two stored series,
  // the same cut inside series 2, and a plain graph with nothing stored.
  ASSERT_EQ(0, quarvel_test::Run({"/E", dir / "stored.tga", "200", a, b}).status);
  ASSERT_EQ(0, quarvel_test::Run({"/C", dir / "plain.tga", "50", a}).status);
  const std::uint64_t intoSeries2 = 64 * (1 + 8 + 4);
  dir.Write("cut.tga", ImagePackets(ReadFile(dir / "stored.tga"), intoSeries2));

  const std::vector<LeakCase> cases = {
      {"no arguments", [](const TempDir&) { return std::vector<std::string>{}; }, 1,
       "invalid number of arguments"},
      {"invalid graph type", [&](const TempDir& d) { return std::vector<std::string>{"/Q", d / "o1.tga", "100", a}; },
       1, "invalid graph type"},
      {"second file with another count",
       [&](const TempDir& d) { return std::vector<std::string>{"/E", d / "o2.tga", "200", a, c}; }, 1,
       "not exactly 8 values found"},
      // Allocations of a create run with two files: the two series, the
      // column rows of series 1 and 2, the writer's packet staging area,
      // sorted columns and column sets.
      {"allocation failure of the second series' column rows",
       [&](const TempDir& d) { return std::vector<std::string>{"/E", d / "o3.tga", "200", a, b}; }, 1,
       "cannot allocate enough memory", true, "4"},
      {"allocation failure of the packet staging area",
       [&](const TempDir& d) { return std::vector<std::string>{"/E", d / "o4.tga", "200", a, b}; }, 1,
       "cannot allocate enough memory", true, "5"},
      {"allocation failure of the writer's column sets",
       [&](const TempDir& d) { return std::vector<std::string>{"/E", d / "o12.tga", "200", a, b}; }, 1,
       "cannot allocate enough memory", true, "7"},
      {"read failure inside the first value file",
       [&](const TempDir& d) { return std::vector<std::string>{"/E", d / "o11.tga", "200", a, b}; }, 1,
       "cannot read input file", true, nullptr, -1, "5"},
      {"write failure under a file size limit",
       [&](const TempDir& d) { return std::vector<std::string>{"/E", d / "o5.tga", "200", a, b}; }, 1,
       "cannot write to file", false, nullptr, 100},
      {"extract: allocation failure of column 2",
       [](const TempDir& d) { return std::vector<std::string>{"/X", d / "stored.tga", d / "o6.txt"}; }, 1,
       "cannot allocate enough memory", true, "2"},
      {"extract: nothing stored",
       [](const TempDir& d) { return std::vector<std::string>{"/X", d / "plain.tga", d / "o7.txt"}; }, 1,
       "no data stored in image"},
      {"extract: image ends inside series 2",
       [](const TempDir& d) { return std::vector<std::string>{"/X", d / "cut.tga", d / "o8.txt"}; }, 1,
       "cannot read input file"},
      {"create with stored values",
       [&](const TempDir& d) { return std::vector<std::string>{"/E", d / "o9.tga", "200", a, b}; }, 0, "created"},
      {"extract",
       [](const TempDir& d) { return std::vector<std::string>{"/X", d / "stored.tga", d / "o10.txt"}; }, 0,
       "Number of columns: 2"},
      {"create under a hidden name, removing a file that a killed run left",
       [&](const TempDir& d) {
         d.Write(".o13.tga.0123abcd", "left\n");
         return std::vector<std::string>{"/E", d / "o13.tga", "200", a, b};
       },
       0, "Removed a file left by an interrupted run", true, nullptr, -1, nullptr, true},
  };

  for (const LeakCase& leakCase : cases) {
    SCOPED_TRACE(leakCase.name);
    RunOptions options;
    options.program = kValgrind;
    options.fileSizeLimit = leakCase.fileSizeLimit;
    options.ignoreFileSizeSignal = leakCase.fileSizeLimit >= 0;
    if (leakCase.failAllocation != nullptr) options.env["QUARVEL_FAIL_ALLOCATION"] = leakCase.failAllocation;
    if (leakCase.failReadAfter != nullptr) options.env["QUARVEL_FAIL_READ_AFTER"] = leakCase.failReadAfter;
    if (leakCase.hiddenName) options.env["QUARVEL_REFUSE_UNNAMED"] = "1";
    std::vector<std::string> args = {"--leak-check=full", "--track-fds=yes", "--error-exitcode=99",
                                     "--errors-for-leak-kinds=definite,indirect,possible",
                                     leakCase.faulty ? FaultProgramPath() : ProgramPath()};
    for (const std::string& arg : leakCase.args(dir)) args.push_back(arg);

    const RunResult r = quarvel_test::Run(args, options);
    EXPECT_EQ(leakCase.status, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find(leakCase.message)) << r.out;
    EXPECT_EQ("", ReportProblems(r.err)) << r.err;
  }
}

}  // namespace

#endif  // QUARVEL_SANITIZED
