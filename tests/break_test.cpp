// The break key (SIGINT, and SIGTERM alike) against the real program, made
// deterministic by holding the program at a known blocking point: reading a
// FIFO that the test feeds, or writing to a standard output pipe that the test
// keeps full. A signal is sent only once the program sleeps there with its
// handlers installed, and every wait has a deadline so that a hang fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "builder/image_writer.h"
#include "driver/driver.h"
#include "support/child_process.h"
#include "support/png_builder.h"
#include "support/test_support.h"

namespace quarvel_test {
namespace {

// A pipe already full to the brim: the program blocks on its first write to
// it until the test reads. *filler is the number of bytes put in beforehand.
struct FullPipe {
  int read = -1;
  int write = -1;
};

// A pipe with room for exactly `room` more bytes: the program's console text
// is written as it comes, so the first write that does not fit is the one
// after those bytes.
FullPipe FillPipe(std::size_t room, std::size_t* filler) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);  // only to keep the filling short
  const int capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
  if (capacity < 0 || static_cast<std::size_t>(capacity) < room) return {};
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  *filler = 0;
  // Byte by byte, so that the last page of the pipe is filled up to the room
  // and the next small write goes into that same page.
  while (*filler < static_cast<std::size_t>(capacity) - room && ::write(fds[1], "#", 1) == 1) ++*filler;
  ::fcntl(fds[1], F_SETFL, 0);
  return {fds[0], fds[1]};
}

std::string Report(int n, double high, double low) {
  char text[256];
  std::snprintf(text, sizeof text, "\nNumber of values: %d\nHigh: %lf\nLow: %lf\n", n, high, low);
  return text;
}

std::string Ramp(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += std::to_string(i) + "\n";
  return text;
}

class BreakTest : public ::testing::Test {
 protected:
  // The test writes to FIFOs whose reader may have closed them already.
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { ::signal(SIGPIPE, SIG_DFL); }

  TempDir dir_;
};

// A break while the values are read changes nothing in the reading: every
// value is counted, even one split around the break. The run then ends
// quietly at the poll after plotting: nothing after the report, no image.
TEST_F(BreakTest, BreakWhileReadingEndsQuietlyAfterTheReport) {
  enum When { kBlockedInOpen, kBlockedInRead };
  struct Case {
    const char* name;
    When when;
    std::vector<int> signals;
  };
  const std::vector<Case> cases = {
      {"SIGINT in a read", kBlockedInRead, {SIGINT}},
      {"SIGTERM in a read", kBlockedInRead, {SIGTERM}},
      {"three SIGINTs in a read", kBlockedInRead, {SIGINT, SIGINT, SIGINT}},
      {"SIGTERM then SIGINT in a read", kBlockedInRead, {SIGTERM, SIGINT}},
      {"SIGINT in the open", kBlockedInOpen, {SIGINT}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fifo = dir_ / "values.fifo";
    const std::string image = dir_ / "out.tga";
    ::unlink(fifo.c_str());
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    const int out = CreateFileFd(dir_ / "stdout.txt");
    const int err = CreateFileFd(dir_ / "stderr.txt");
    ASSERT_TRUE(out >= 0 && err >= 0);
    Child child(ProgramPath(), {"/C", image, "100", fifo}, out, err);
    ::close(out);
    ::close(err);

    const auto sendAll = [&] {
      for (const int sig : c.signals) {
        child.Signal(sig);
        Pause(10);
      }
    };
    if (c.when == kBlockedInOpen) {
      ASSERT_TRUE(child.WaitUntil([&] { return child.SleepsWithHandlers(); }));
      sendAll();
    }
    const int writer = OpenFifoWriter(fifo);
    ASSERT_GE(writer, 0);
    Feed(writer, "10\n20\n3");  // the break falls inside the value 30
    if (c.when == kBlockedInRead) {
      ASSERT_TRUE(child.WaitUntil([&] { return Unread(writer) == 0 && child.SleepsWithHandlers(); }));
      sendAll();
    }
    Pause(20);
    Feed(writer, "0\n40\n");
    ::close(writer);

    EXPECT_EQ(0, child.Wait());
    EXPECT_EQ(Report(4, 40, 10), ReadFile(dir_ / "stdout.txt"));
    EXPECT_EQ("", ReadFile(dir_ / "stderr.txt"));
    EXPECT_FALSE(dir_.Exists("out.tga"));
  }
}

// The program writes its report and then its first progress line into a
// standard output pipe that is then full, and sleeps there after row 1 of the image; the break sent
// then is found at the start of row 2, while the image is half written.
TEST_F(BreakTest, BreakWhileWritingDeletesTheImage) {
  const std::string values = dir_.Write("values.txt", Ramp(2000));
  struct Case {
    const char* name;
    int signal;
    bool failDelete;
    const char* image = "out.tga";
  };
  const Case cases[] = {
      {"SIGINT, deleted", SIGINT, false},
      {"SIGHUP (the terminal closed), deleted", SIGHUP, false},
      {"SIGINT, the deletion of the hidden file fails", SIGINT, true},
      {"SIGINT, a PNG deleted", SIGINT, false, "out.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir_ / c.image;
    ::unlink(image.c_str());

    std::size_t filler = 0;
    const FullPipe pipe = FillPipe(Report(2000, 1999, 0).size(), &filler);
    ASSERT_GE(pipe.write, 0);
    const int err = CreateFileFd(dir_ / "stderr.txt");
    ASSERT_GE(err, 0);

    RunOptions options;
    if (c.failDelete) {
      UsePendingWay(PendingWay::kHiddenRenamed, &options);
      options.env["QUARVEL_FAIL_DELETE"] = "1";
    }
    Child child(options.program.empty() ? ProgramPath() : options.program, {"/C", image, "4000", values},
                pipe.write, err, options.env);
    ::close(pipe.write);
    ::close(err);

    // Once the image is open, the only sleep left before the end is the
    // write of the first progress line.
    const bool blocked =
        child.WaitUntil([&] { return child.WritesInto(dir_.path(), values) && child.SleepsWithHandlers(); });
    if (blocked) child.Signal(c.signal);
    const std::string out = Drain(pipe.read);
    ::close(pipe.read);
    ASSERT_TRUE(blocked) << "the program never blocked on its standard output";

    EXPECT_EQ(0, child.Wait());
    ASSERT_GE(out.size(), filler);
    const std::string kept = dir_.HiddenFileOf(c.image);
    EXPECT_EQ(c.failDelete, !kept.empty());
    std::string expected = Report(2000, 1999, 0) + "\nCompleted:   0%\r\n";
    if (c.failDelete) expected += "\nError: cannot delete file " + kept + "\n\n";
    EXPECT_EQ(expected, out.substr(filler));
    EXPECT_FALSE(dir_.Exists(c.image));
    if (!kept.empty()) ::unlink(kept.c_str());
    EXPECT_EQ("", ReadFile(dir_ / "stderr.txt"));
  }
}

// Blocks in flight: the fault seam holds the second write of the output
// thread until the drawing has filled every slot and waits for it (with one
// processor, until the drawing itself waits in that write). A break then, or
// the failure of the held write, ends the run as it would without the thread:
// the thread is joined before the image is deleted, the progress stops within
// the rows, and no block queued behind a failed write reaches the file.
TEST_F(BreakTest, BreakOrFailedWriteWhileBlocksAreInFlight) {
  std::string text;
  std::uint32_t seed = 12345;
  for (int i = 0; i < 20000; ++i) {
    seed = seed * 1103515245u + 12345u;
    text += std::to_string(seed >> 16 & 0x7fff) + "\n";
  }
  const std::string values = dir_.Write("noise.txt", text);
  const RunResult full = quarvel_test::Run({"/E", dir_ / "full.tga", "400", values});
  ASSERT_EQ(0, full.status);
  const std::vector<std::uint8_t> fullImage = ReadBytes(dir_ / "full.tga");
  const std::size_t handOver = quarvel::kImagePlan.handOver;
  // The first write of the output thread follows the inline ones; the one
  // after it is held.
  const std::size_t inlineWrites = quarvel::kInlineBeforeThread / handOver;
  const std::string held = std::to_string(inlineWrites + 2);
  ASSERT_GT(fullImage.size(), (inlineWrites + 8) * handOver);
  const std::string report = full.out.substr(0, full.out.find("\nCompleted"));
  const std::string rows = full.out.substr(0, full.out.find("Completed: 100%"));

  struct Case {
    const char* name;
    bool breakKey;      // SIGINT while the write is held
    bool failHeld;      // the held write fails
    bool failDelete;
  };
  const Case cases[] = {
      {"a break", true, false, false},
      {"a break, the deletion fails", true, false, true},
      {"the held write fails", false, true, false},
      {"the held write fails, the deletion fails", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir_ / "out.tga";
    const std::string hold = dir_ / "hold.fifo";
    ::unlink(image.c_str());
    ::unlink(hold.c_str());
    ASSERT_EQ(0, ::mkfifo(hold.c_str(), 0600));
    const int out = CreateFileFd(dir_ / "stdout.txt");
    const int err = CreateFileFd(dir_ / "stderr.txt");
    ASSERT_TRUE(out >= 0 && err >= 0);
    RunOptions options;
    if (c.failDelete) {
      UsePendingWay(PendingWay::kHiddenRenamed, &options);
      options.env["QUARVEL_FAIL_DELETE"] = "1";
    }
    options.env["QUARVEL_HOLD_WRITE"] = hold;
    options.env["QUARVEL_HOLD_WRITE_AT"] = held;
    if (c.failHeld) options.env["QUARVEL_FAIL_WRITE"] = held;
    Child child(FaultProgramPath(), {"/E", image, "400", values}, out, err, options.env);
    ::close(out);
    ::close(err);

    const bool waiting = child.WaitUntil([&] { return child.SleepsWithHandlers() && child.AllThreadsAsleep(); });
    if (waiting && c.breakKey) child.Signal(SIGINT);
    Pause(20);
    const int release = OpenFifoWriter(hold);
    Feed(release, "x");
    ::close(release);
    const int status = child.Wait();
    ASSERT_TRUE(waiting) << "the program never waited for the held write";

    const std::string kept = dir_.HiddenFileOf("out.tga");
    ASSERT_EQ(c.failDelete, !kept.empty());
    std::string tail = c.breakKey ? "\n" : "\n\nError: cannot write to file " + image + "\n\n";
    if (c.failDelete) tail += "\nError: cannot delete file " + kept + "\n\n";
    EXPECT_EQ(c.breakKey ? 0 : 1, status);
    const std::string said = ReadFile(dir_ / "stdout.txt");
    ASSERT_GE(said.size(), report.size() + tail.size());
    EXPECT_EQ(tail, said.substr(said.size() - tail.size()));
    const std::string before = said.substr(0, said.size() - tail.size());
    EXPECT_GT(before.size(), report.size()) << "some rows were drawn";
    EXPECT_LT(before.size(), rows.size()) << "the run stopped within the rows";
    EXPECT_EQ(rows.substr(0, before.size()), before);
    EXPECT_EQ("", ReadFile(dir_ / "stderr.txt"));
    EXPECT_FALSE(dir_.Exists("out.tga"));
    if (c.failDelete) {
      // What stays is whole hand-overs of the image, and after the failure of
      // the held write, without a gap: none of the blocks behind it.
      const std::vector<std::uint8_t> part = ReadBytes(kept);
      EXPECT_EQ(0u, part.size() % 8192);
      EXPECT_GE(part.size(), (inlineWrites + 1) * handOver);
      EXPECT_LT(part.size(), fullImage.size());
      EXPECT_TRUE(std::equal(part.begin(), part.end(), fullImage.begin()));
      ::unlink(kept.c_str());
    }
  }
}

// More breaks while the half-written image is being deleted (which can take a
// while for a large file) must not kill the program halfway through its
// clean-up: the deletion is held back by the test seam while they arrive.
TEST_F(BreakTest, FurtherBreaksCannotCutTheCleanUpShort) {
  const std::string values = dir_.Write("values.txt", Ramp(2000));
  const std::string image = dir_ / "out.tga";
  const std::string hold = dir_ / "hold.fifo";
  ASSERT_EQ(0, ::mkfifo(hold.c_str(), 0600));

  std::size_t filler = 0;
  const FullPipe pipe = FillPipe(Report(2000, 1999, 0).size(), &filler);
  ASSERT_GE(pipe.write, 0);
  const int err = CreateFileFd(dir_ / "stderr.txt");
  ASSERT_GE(err, 0);
  // Where the image has a hidden name until it is whole, the clean-up
  // removes that name, and the seam holds the removal.
  RunOptions options;
  UsePendingWay(PendingWay::kHiddenRenamed, &options);
  options.env["QUARVEL_HOLD_DELETE"] = hold;
  Child child(FaultProgramPath(), {"/C", image, "4000", values}, pipe.write, err, options.env);
  ::close(pipe.write);
  ::close(err);

  ASSERT_TRUE(child.WaitUntil([&] { return !dir_.HiddenFileOf("out.tga").empty() && child.SleepsWithHandlers(); }));
  child.Signal(SIGINT);
  std::string out;
  std::thread drain([&] { out = Drain(pipe.read); });
  // Now in the clean-up, waiting for the test to let the deletion go on.
  const bool cleaning = child.WaitUntil([&] { return child.SleepsIgnoringBreaks(); });
  if (cleaning) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGINT}) {
      child.Signal(sig);
      Pause(5);
    }
  }
  const int release = OpenFifoWriter(hold);
  Feed(release, "x");
  ::close(release);
  const int status = child.Wait();
  drain.join();
  ::close(pipe.read);
  ASSERT_TRUE(cleaning) << "the program never reached its clean-up with the breaks ignored";

  EXPECT_EQ(0, status);
  ASSERT_GE(out.size(), filler);
  EXPECT_EQ(Report(2000, 1999, 0) + "\nCompleted:   0%\r\n", out.substr(filler));
  EXPECT_FALSE(dir_.Exists("out.tga"));
  EXPECT_EQ("", dir_.HiddenFileOf("out.tga"));
}

// A storm of breaks, sent as fast as the test can, from the first row of the
// image until the process has ended: however late the last one comes, even
// after the run has given the signals back their first actions, the status
// is the run's own, 0, and no half-written image stays.
TEST_F(BreakTest, AStormOfBreaksNeverChangesTheStatus) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += std::to_string(i * 7919 % 3001) + "\n";
  const std::string values = dir_.Write("values.txt", text);
  const std::string image = dir_ / "out.tga";
  for (int run = 0; run < 100; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ::unlink(image.c_str());
    int fds[2];
    ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC));
    Child child(ProgramPath(), {"/C", image, "20000", values}, fds[1], fds[1]);
    ::close(fds[1]);
    std::string out;
    char chunk[4096];
    ssize_t got;
    while (out.find("Completed:") == std::string::npos && (got = ::read(fds[0], chunk, sizeof chunk)) > 0) {
      out.append(chunk, static_cast<std::size_t>(got));
    }
    int status = -1;
    const auto end = Clock::now() + kDeadline;
    while (!child.Ended(&status) && Clock::now() < end) child.Signal(SIGINT);
    ::close(fds[0]);
    ASSERT_EQ(0, status) << "128 + the signal's number: killed by a break";
    EXPECT_EQ((std::vector<std::string>{"values.txt"}), dir_.Names()) << "an image after a break";
  }
}

// A program started with a break signal ignored (nohup, a background job)
// leaves it ignored: that signal, meant for someone else, does not stop it.
TEST_F(BreakTest, SignalIgnoredAtStartStaysIgnored) {
  for (const int ignored : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(ignored));
    const std::string fifo = dir_ / "values.fifo";
    const std::string image = dir_ / "out.tga";
    ::unlink(fifo.c_str());
    ::unlink(image.c_str());
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    const int out = CreateFileFd(dir_ / "stdout.txt");
    ASSERT_GE(out, 0);
    Child child(ProgramPath(), {"/C", image, "100", fifo}, out, out, {}, ChildStart{{ignored}, false, ""});
    ::close(out);

    const int writer = OpenFifoWriter(fifo);
    ASSERT_GE(writer, 0);
    Feed(writer, "10\n20\n");
    ASSERT_TRUE(child.WaitUntil([&] { return Unread(writer) == 0 && child.SleepsWithHandlers(); }));
    child.Signal(ignored);
    Pause(20);
    Feed(writer, "30\n40\n");
    ::close(writer);

    EXPECT_EQ(0, child.Wait());
    const std::string text = ReadFile(dir_ / "stdout.txt");
    EXPECT_EQ(Report(4, 40, 10), text.substr(0, text.find("\nCompleted:")));
    EXPECT_NE(std::string::npos, text.find("\nFile " + image + " created.\n\n"));
    EXPECT_TRUE(dir_.Exists("out.tga"));
  }
}

// Closed standard descriptors must not become the files the program creates
// (console text would be written into them), and console text that cannot be
// delivered (a closed pipe) is simply lost: the files and the exit status stay
// as they would have been.
TEST_F(BreakTest, ClosedOrBrokenConsoleChangesNoFile) {
  const std::string values = dir_.Write("values.txt", Ramp(500));
  ASSERT_EQ(0, quarvel_test::Run({"/E", dir_ / "ref.tga", "300", values}).status);
  ASSERT_EQ(0, quarvel_test::Run({"/X", dir_ / "ref.tga", dir_ / "ref.txt"}).status);
  const std::string refImage = ReadFile(dir_ / "ref.tga");
  const std::string refText = ReadFile(dir_ / "ref.txt");

  enum Console { kStdoutClosed, kAllClosed, kReaderGone };
  struct Case {
    const char* name;
    Console console;
  };
  const Case cases[] = {
      {"standard output closed", kStdoutClosed},
      {"standard input, output and error closed", kAllClosed},
      {"standard output a pipe whose reader has exited", kReaderGone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((dir_ / "out.tga").c_str());
    ::unlink((dir_ / "out.txt").c_str());
    const auto run = [&](const std::vector<std::string>& args) {
      int pipeFds[2] = {-1, -1};
      int out = -1;
      if (c.console == kReaderGone) {
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
        ::close(pipeFds[0]);
        out = pipeFds[1];
      }
      const int err = c.console == kAllClosed ? -1 : CreateFileFd(dir_ / "stderr.txt");
      Child child(ProgramPath(), args, out, err, {}, ChildStart{{}, c.console == kAllClosed, ""});
      if (out >= 0) ::close(out);
      if (err >= 0) ::close(err);
      return child.Wait();
    };
    EXPECT_EQ(0, run({"/E", dir_ / "out.tga", "300", values}));
    EXPECT_EQ(refImage, ReadFile(dir_ / "out.tga"));
    EXPECT_EQ(0, run({"/X", dir_ / "out.tga", dir_ / "out.txt"}));
    EXPECT_EQ(refText, ReadFile(dir_ / "out.txt"));
    // A refusal keeps its status too.
    EXPECT_EQ(1, run({"/C", dir_ / "other.tga", "1", values}));
    EXPECT_FALSE(dir_.Exists("other.tga"));
  }
}

// When a closed standard descriptor cannot be filled because there is no null
// device, the run stops before it opens anything: the first file it opened
// would take the descriptor's place and its console text. With every
// descriptor open the null device is not needed.
TEST_F(BreakTest, NoNullDeviceForAClosedDescriptorStopsTheRun) {
  const std::string values = dir_.Write("values.txt", Ramp(50));
  struct Case {
    const char* name;
    bool closeStdin, closeStdout;
    int status;
  };
  const Case cases[] = {
      {"every descriptor open", false, false, 0},
      {"standard output closed", false, true, 1},
      {"standard input closed", true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string mode : {"/E", "/X"}) {
      SCOPED_TRACE(mode);
      const std::string made = dir_ / "made.tga";
      if (mode == "/X") {
        ::unlink(made.c_str());
        ASSERT_EQ(0, quarvel_test::Run({"/E", made, "100", values}).status);
      }
      const std::string output = dir_ / (mode == "/E" ? "out.tga" : "out.txt");
      ::unlink(output.c_str());
      RunOptions options;
      options.withoutNullDevice = true;
      options.closeStdin = c.closeStdin;
      options.closeStdout = c.closeStdout;
      const std::vector<std::string> args =
          mode == "/E" ? std::vector<std::string>{"/E", output, "100", values} : std::vector<std::string>{"/X", made, output};
      const RunResult run = quarvel_test::Run(args, options);
      if (run.status == kSetupFailed) GTEST_SKIP() << run.err;
      EXPECT_EQ(c.status, run.status) << run.out;
      EXPECT_EQ("", run.err);
      if (c.status == 0) {
        EXPECT_NE(std::string::npos, run.out.find("File " + output + " created."));
        EXPECT_TRUE(::access(output.c_str(), F_OK) == 0);
      } else {
        EXPECT_EQ("", run.out);
        EXPECT_FALSE(::access(output.c_str(), F_OK) == 0);
      }
    }
  }
}

// The entry function gives the break signals back as it found them, after a
// run that succeeded and after one that failed: a program that calls it keeps
// its own handlers, masks and flags.
extern "C" void FirstHandler(int) {}
extern "C" void SecondHandler(int) {}

TEST(BreakHandlerInProcess, ActionsAreRestoredWhenTheEntryFunctionReturns) {
  TempDir dir;
  const std::string values = dir.Write("values.txt", "1\n2\n3\n4\n");
  struct Entry {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  const Entry runs[] = {
      {"created", {"quarvel", "/C", dir / "out.tga", "40", values}, 0},
      {"refused", {"quarvel", "/C", dir / "out2.tga", "1", values}, 1},
      {"failed reading", {"quarvel", "/C", dir / "out3.tga", "40", dir.path()}, 1},
  };
  struct Installed {
    int sig;
    void (*handler)(int);
    int flags;
  };
  const Installed installed[] = {
      {SIGINT, FirstHandler, SA_RESTART}, {SIGTERM, SecondHandler, 0}, {SIGHUP, SIG_DFL, 0}};
  struct sigaction before[3];
  for (int i = 0; i < 3; ++i) {
    struct sigaction action {};
    action.sa_handler = installed[i].handler;
    action.sa_flags = installed[i].flags;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGUSR1);
    ASSERT_EQ(0, ::sigaction(installed[i].sig, &action, &before[i]));
  }
  for (const Entry& run : runs) {
    SCOPED_TRACE(run.name);
    std::vector<const char*> argv;
    for (const std::string& arg : run.args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    EXPECT_EQ(run.status, quarvel::RunQuarvel(static_cast<int>(run.args.size()), argv.data()));
    for (const Installed& expected : installed) {
      SCOPED_TRACE(expected.sig);
      struct sigaction now {};
      ASSERT_EQ(0, ::sigaction(expected.sig, nullptr, &now));
      EXPECT_EQ(reinterpret_cast<void*>(expected.handler), reinterpret_cast<void*>(now.sa_handler));
      EXPECT_EQ(expected.flags, now.sa_flags & (SA_RESTART | SA_SIGINFO | SA_RESETHAND | SA_NODEFER));
      for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) {
        EXPECT_EQ(sig == SIGUSR1, sigismember(&now.sa_mask, sig) == 1) << "mask bit " << sig;
      }
    }
  }
  for (int i = 0; i < 3; ++i) ::sigaction(installed[i].sig, &before[i], nullptr);
}

// A file-size limit with SIGXFSZ at its default action: the write fails and
// is reported, instead of the process being killed with a partial file.
TEST_F(BreakTest, FileSizeLimitIsAReportedWriteFailure) {
  const std::string values = dir_.Write("values.txt", Ramp(3000));
  ASSERT_EQ(0, quarvel_test::Run({"/E", dir_ / "big.tga", "2000", values}).status);
  ASSERT_GT(ReadFile(dir_ / "big.tga").size(), 20000u);

  RunOptions limited;
  limited.fileSizeLimit = 10000;
  const RunResult create = quarvel_test::Run({"/E", dir_ / "cut.tga", "2000", values}, limited);
  EXPECT_EQ(1, create.status);
  const std::string imageMessage = "\n\nError: cannot write to file " + (dir_ / "cut.tga") + "\n\n";
  ASSERT_GE(create.out.size(), imageMessage.size());
  EXPECT_EQ(imageMessage, create.out.substr(create.out.size() - imageMessage.size()));
  EXPECT_FALSE(dir_.Exists("cut.tga")) << "no half-written image is left behind";

  const RunResult extract = quarvel_test::Run({"/X", dir_ / "big.tga", dir_ / "cut.txt"}, limited);
  EXPECT_EQ(1, extract.status);
  EXPECT_EQ("\nError: cannot write to file " + (dir_ / "cut.txt") + "\n\n", extract.out);
  // The text written so far stays, as after any failed write of /X text.
  EXPECT_EQ(10000u, ReadFile(dir_ / "cut.txt").size());
}

// A PNG coded in bands: the limit falls in the first and in the last
// hand-over of every band, whichever of the two threads coded it. Each band
// ends its own IDAT chunks, with an empty stored block (00 00 FF FF), which
// is where the test finds them.
TEST_F(BreakTest, FileSizeLimitInAnyBandOfAPng) {
  const std::string walk1 = dir_.Write("walk1.txt", PriceWalk(30000, 1));
  const std::string walk2 = dir_.Write("walk2.txt", PriceWalk(30000, 2));
  const std::vector<std::string> args = {"/E", "", "4000", walk1, walk2};
  auto withImage = [&](const std::string& image) {
    std::vector<std::string> a = args;
    a[1] = image;
    return a;
  };
  ASSERT_EQ(0, quarvel_test::Run(withImage(dir_ / "whole.png")).status);
  const std::vector<std::uint8_t> whole = ReadBytes(dir_ / "whole.png");
  std::vector<std::size_t> limits;
  std::size_t bandStart = 0;
  int bands = 0;
  for (const ChunkPlace& chunk : ChunksOf(whole)) {
    if (chunk.type != "IDAT") continue;
    if (bandStart == 0) bandStart = chunk.data();
    const std::uint8_t* const tail = whole.data() + chunk.data() + chunk.length - 4;
    if (chunk.length < 4 || tail[0] != 0 || tail[1] != 0 || tail[2] != 0xff || tail[3] != 0xff) continue;
    ++bands;
    limits.push_back(bandStart + 1);
    limits.push_back(chunk.end() - 1);
    bandStart = chunk.end() + 8;
  }
  ASSERT_GE(bands, 3) << "the graph is coded in bands";
  for (const std::size_t limit : limits) {
    SCOPED_TRACE("file size limit " + std::to_string(limit) + " of " + std::to_string(whole.size()));
    RunOptions limited;
    limited.fileSizeLimit = static_cast<long long>(limit);
    const RunResult create = quarvel_test::Run(withImage(dir_ / "cut.png"), limited);
    EXPECT_EQ(1, create.status);
    const std::string message = "\n\nError: cannot write to file " + (dir_ / "cut.png") + "\n\n";
    ASSERT_GE(create.out.size(), message.size());
    EXPECT_EQ(message, create.out.substr(create.out.size() - message.size()));
    EXPECT_FALSE(dir_.Exists("cut.png"));
    EXPECT_EQ("", dir_.HiddenFileOf("cut.png"));
  }
}

// The extractor never looks at the flag: a break while it reads an image from
// a FIFO leaves the extraction as it would have been without it.
TEST_F(BreakTest, BreakDuringExtractionHasNoEffect) {
  const std::string values = dir_.Write("values.txt", Ramp(300));
  const std::string image = dir_ / "stored.tga";
  ASSERT_EQ(0, quarvel_test::Run({"/E", image, "100", values}).status);
  const std::string reference = quarvel_test::Run({"/X", image, dir_ / "ref.txt"}).out;
  const std::string bytes = ReadFile(image);
  ASSERT_GT(bytes.size(), 4000u);

  const std::string fifo = dir_ / "image.fifo";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  const int out = CreateFileFd(dir_ / "stdout.txt");
  const int err = CreateFileFd(dir_ / "stderr.txt");
  ASSERT_TRUE(out >= 0 && err >= 0);
  Child child(ProgramPath(), {"/X", fifo, dir_ / "got.txt"}, out, err);
  ::close(out);
  ::close(err);

  const int writer = OpenFifoWriter(fifo);
  ASSERT_GE(writer, 0);
  Feed(writer, bytes.substr(0, 1000));  // the header and the first packets
  ASSERT_TRUE(child.WaitUntil([&] { return Unread(writer) == 0 && child.SleepsWithHandlers(); }));
  child.Signal(SIGINT);
  Pause(10);
  child.Signal(SIGTERM);
  Pause(20);
  Feed(writer, bytes.substr(1000));
  ::close(writer);

  EXPECT_EQ(0, child.Wait());
  std::string expected = reference;
  const std::string refPath = dir_ / "ref.txt";
  expected.replace(expected.find(refPath), refPath.size(), dir_ / "got.txt");
  EXPECT_EQ(expected, ReadFile(dir_ / "stdout.txt"));
  EXPECT_EQ(ReadFile(dir_ / "ref.txt"), ReadFile(dir_ / "got.txt"));
  EXPECT_EQ("", ReadFile(dir_ / "stderr.txt"));
}

}  // namespace
}  // namespace quarvel_test
