// Where an output is written under a hidden name beside it (".NAME.XXXXXXXX"),
// a killed run leaves that file, and the next run for the same name removes
// it: only files of exactly that form, regular, of this user's, whose lock no
// live writer holds, and only on a file system whose locks keep others out.
// Each test runs in two kinds of folder: an ordinary one, with the
// fault-injecting build refusing the file without a name, and a FUSE folder
// (bindfs over a scratch folder), where the plain program finds none to make.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/test_support.h"

namespace quarvel_test {
namespace {

// The program's name in the folders of PATH (and the system's own), or "".
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = std::string(path != nullptr ? path : "") + ":/usr/bin:/bin:/usr/sbin:/sbin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    const std::string candidate = folders.substr(start, end - start) + "/" + name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// bindfs over a scratch folder, unmounted at destruction. skipReason() says
// why there is none: no /dev/fuse, no bindfs, or a mount that failed.
class FuseFolder {
 public:
  explicit FuseFolder(const std::vector<std::string>& bindfsOptions = {}) {
    const std::string bindfs = FindProgram("bindfs");
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      skipReason_ = "no FUSE here (/dev/fuse is missing or closed to this user)";
    } else if (bindfs.empty()) {
      skipReason_ = "bindfs is not installed (scripts/install-deps.sh installs it)";
    } else {
      std::vector<std::string> args = bindfsOptions;
      args.push_back(source_.path());
      args.push_back(mountPoint_.path());
      RunOptions options;
      options.program = bindfs;
      const RunResult mount = quarvel_test::Run(args, options);
      struct statfs mounted;
      constexpr long kFuseMagic = 0x65735546;
      mounted_ = mount.status == 0 && ::statfs(mountPoint_.path().c_str(), &mounted) == 0 &&
                 static_cast<long>(mounted.f_type) == kFuseMagic;
      if (!mounted_) skipReason_ = "bindfs could not mount a FUSE folder: " + mount.out + mount.err;
    }
  }
  ~FuseFolder() {
    if (!mounted_) return;
    RunOptions options;
    options.program = FindProgram("fusermount3");
    if (options.program.empty() || Run({"-u", "-z", mountPoint_.path()}, options).status != 0) {
      ::umount2(mountPoint_.path().c_str(), MNT_DETACH);
    }
  }
  FuseFolder(const FuseFolder&) = delete;
  FuseFolder& operator=(const FuseFolder&) = delete;

  const std::string& path() const { return mountPoint_.path(); }
  const std::string& skipReason() const { return skipReason_; }

 private:
  TempDir source_;
  TempDir mountPoint_;
  bool mounted_ = false;
  std::string skipReason_;
};

std::vector<std::string> NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The names of the exact hidden form for output `name` in the folder.
std::vector<std::string> HiddenNamesIn(const std::string& folder, const std::string& name) {
  const std::string prefix = "." + name + ".";
  std::vector<std::string> hidden;
  for (const std::string& entry : NamesIn(folder)) {
    if (entry.size() == prefix.size() + 8 && entry.compare(0, prefix.size(), prefix) == 0) hidden.push_back(entry);
  }
  return hidden;
}

std::string Removed(const std::string& path) { return "\nRemoved a file left by an interrupted run: " + path + "\n"; }

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A file of the exact hidden form that a killed run would leave.
void LeaveFile(const std::string& path) { WriteFile(path, std::string(4096, '\x7f')); }

// Holds a lock on a file as a live writer does (an open file description
// lock, which is what the program takes on Linux).
class HeldLock {
 public:
  explicit HeldLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    held_ = fd_ >= 0 && ::fcntl(fd_, F_OFD_SETLK, &lock) == 0;
  }
  ~HeldLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};



enum class Where { kOrdinaryFolder, kFuseFolder };

void PrintTo(Where where, std::ostream* out) {
  *out << (where == Where::kFuseFolder ? "a FUSE folder" : "an ordinary folder");
}

class Sweep : public ::testing::TestWithParam<Where> {
 protected:
  static void SetUpTestSuite() {
    inputs_ = new TempDir;
    const std::string walk1 = inputs_->Write("walk1.txt", PriceWalk(65535, 1));
    const std::string walk2 = inputs_->Write("walk2.txt", PriceWalk(65535, 2));
    const std::string small = inputs_->Write("small.txt", PriceWalk(3000, 3));
    const std::string stored = *inputs_ / "stored.tga";
    ASSERT_EQ(0, quarvel_test::Run({"/E", stored, "300", walk1, walk2}).status);
    jobs_ = {
        {"/E", {"/E", "OUT", "16000", walk1, walk2}, "out.tga"},
        {"/E as PNG", {"/E", "OUT", "16000", walk1, walk2}, "out.png"},
        {"/C", {"/C", "OUT", "3000", walk1}, "out.tga"},
        {"/C as PNG", {"/C", "OUT", "3000", walk1}, "out.png"},
        {"/X", {"/X", stored, "OUT"}, "out.txt"},
        {"a small /C", {"/C", "OUT", "200", small}, "out.tga"},
    };
    references_ = new std::vector<std::string>;
    for (const OutputJob& job : jobs_) {
      TempDir dir;
      ASSERT_EQ(0, quarvel_test::Run(WithOutput(job, dir / job.output)).status) << job.name;
      references_->push_back(ReadFile(dir / job.output));
    }
  }
  static void TearDownTestSuite() {
    delete inputs_;
    delete references_;
  }

  void SetUp() override {
    if (GetParam() == Where::kFuseFolder) {
      fuse_ = std::make_unique<FuseFolder>();
      if (!fuse_->skipReason().empty()) GTEST_SKIP() << fuse_->skipReason();
    }
  }

  // A new empty folder of the test's kind.
  std::string NewFolder() {
    const std::string folder = (fuse_ ? fuse_->path() : base_.path()) + "/" + std::to_string(++folders_);
    if (::mkdir(folder.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + folder);
    return folder;
  }

  // How the program runs there: faulty, the fault-injecting build where the
  // test needs one of its switches, which then also refuses the file without
  // a name (FUSE has none anyway).
  RunOptions Options(bool faulty = false) const {
    RunOptions options;
    if (faulty || !fuse_) UsePendingWay(PendingWay::kHiddenLinked, &options);
    return options;
  }

  static const OutputJob& SmallJob() { return jobs_.back(); }
  static const std::string& SmallReference() { return references_->back(); }

  static TempDir* inputs_;
  static std::vector<OutputJob> jobs_;
  static std::vector<std::string>* references_;
  std::unique_ptr<FuseFolder> fuse_;
  TempDir base_;
  int folders_ = 0;
};

TempDir* Sweep::inputs_ = nullptr;
std::vector<OutputJob> Sweep::jobs_;
std::vector<std::string>* Sweep::references_ = nullptr;

// kill -9 at moments spread over each kind of run, then one more run to the
// same name (once the output has gone, if the killed run had published):
// nothing but the whole output is left, and each hidden file that the killed
// run left is named as removed.
TEST_P(Sweep, TheNextRunRemovesWhatAKilledRunLeft) {
  constexpr int kMoments = 6;
  int leftByKills = 0;
  int leftAfterNextRuns = 0;
  for (std::size_t j = 0; j < jobs_.size(); ++j) {
    const OutputJob& job = jobs_[j];
    SCOPED_TRACE(job.name);
    const RunOptions options = Options();
    // How long a run takes here.
    const std::string timed = NewFolder();
    const auto start = Clock::now();
    ASSERT_EQ(0, quarvel_test::Run(WithOutput(job, timed + "/" + job.output), options).status);
    const auto duration = Clock::now() - start;
    for (int moment = 1; moment <= kMoments; ++moment) {
      SCOPED_TRACE("killed at " + std::to_string(moment) + "/" + std::to_string(kMoments + 1) + " of a run");
      const std::string folder = NewFolder();
      const std::string output = folder + "/" + job.output;
      const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      Child child(options.program.empty() ? ProgramPath() : options.program, WithOutput(job, output), out, out,
                  options.env);
      ::close(out);
      std::this_thread::sleep_for(duration * moment / (kMoments + 1));
      child.Signal(SIGKILL);
      child.Wait();
      const std::vector<std::string> left = HiddenNamesIn(folder, job.output);
      leftByKills += static_cast<int>(left.size());
      struct stat whole;
      if (::stat(output.c_str(), &whole) == 0) {
        // Killed after the output got its name: a hidden name still there is
        // a second name of the whole output (killed before removing it), and
        // the next run for the name, once the output has gone, removes it.
        EXPECT_TRUE(ReadFile(output) == (*references_)[j]) << "a partial output under its name";
        for (const std::string& name : left) {
          struct stat hidden;
          EXPECT_TRUE(::stat((folder + "/" + name).c_str(), &hidden) == 0 && hidden.st_ino == whole.st_ino) << name;
        }
        ASSERT_EQ(0, ::unlink(output.c_str()));
      }

      const RunResult next = quarvel_test::Run(WithOutput(job, output), options);
      leftAfterNextRuns += static_cast<int>(HiddenNamesIn(folder, job.output).size());
      EXPECT_EQ(std::vector<std::string>{job.output}, NamesIn(folder));
      EXPECT_TRUE(ReadFile(output) == (*references_)[j]) << "not the whole output";
      EXPECT_EQ(0, next.status) << next.out;
      for (const std::string& name : left) EXPECT_EQ(1u, Count(next.out, Removed(folder + "/" + name))) << next.out;
    }
  }
  std::printf("hidden files left by %zu killed runs: %d; after the next run for each name: %d\n",
              jobs_.size() * kMoments, leftByKills, leftAfterNextRuns);
}

// What must never be removed, beside one dead run's file that must: names
// not of the exact form (a suffix one character short or long, a character
// outside the suffix's alphabet, a trailing ~), another output's hidden file,
// a directory and a symbolic link of the exact form, another user's file and
// one whose lock a live writer (here the test) holds.
TEST_P(Sweep, OnlyADeadRunsFileOfExactlyTheFormGoes) {
  const std::string folder = NewFolder();
  const std::string elsewhere = inputs_->Write("target.txt", "a file elsewhere\n");
  struct Survivor {
    const char* name;
    enum { kFile, kFolder, kLink, kOtherUser, kLocked } kind;
  };
  const Survivor survivors[] = {
      {".out.tga.0123abc", Survivor::kFile},          {".out.tga.0123abcde", Survivor::kFile},
      {".out.tga.0123abcw", Survivor::kFile},         {".out.tga.0123ABCD", Survivor::kFile},
      {".out.tga.0123abcd~", Survivor::kFile},        {".other.tga.0123abcd", Survivor::kFile},
      {".out.tga.0123abcd.tga", Survivor::kFile},     {"out.tga.0123abcd", Survivor::kFile},
      {".out.tga.dddddddd", Survivor::kFolder},       {".out.tga.11111111", Survivor::kLink},
      {".out.tga.22222222", Survivor::kOtherUser},    {".out.tga.33333333", Survivor::kLocked},
  };
  std::vector<std::unique_ptr<HeldLock>> locks;
  std::vector<std::string> expected = {"out.tga"};
  for (const Survivor& survivor : survivors) {
    const std::string path = folder + "/" + survivor.name;
    switch (survivor.kind) {
      case Survivor::kFile:
        LeaveFile(path);
        break;
      case Survivor::kFolder:
        ASSERT_EQ(0, ::mkdir(path.c_str(), 0755));
        break;
      case Survivor::kLink:
        ASSERT_EQ(0, ::symlink(elsewhere.c_str(), path.c_str()));
        break;
      case Survivor::kOtherUser:
        if (::geteuid() != 0) {
          std::printf("another user's file not tried: only root can give a file to another user\n");
          continue;
        }
        LeaveFile(path);
        ASSERT_EQ(0, ::chown(path.c_str(), 65534, 65534));
        break;
      case Survivor::kLocked:
        LeaveFile(path);
        locks.push_back(std::make_unique<HeldLock>(path));
        ASSERT_TRUE(locks.back()->held());
        break;
    }
    expected.push_back(survivor.name);
  }
  LeaveFile(folder + "/.out.tga.0123abcd");

  const RunResult run = quarvel_test::Run(WithOutput(SmallJob(), folder + "/out.tga"), Options());
  EXPECT_EQ(0, run.status) << run.out;
  EXPECT_EQ(1u, Count(run.out, Removed(folder + "/.out.tga.0123abcd"))) << run.out;
  EXPECT_EQ(1u, Count(run.out, "Removed")) << run.out;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, NamesIn(folder));
  EXPECT_TRUE(ReadFile(folder + "/out.tga") == SmallReference());
  EXPECT_EQ("a file elsewhere\n", ReadFile(elsewhere));
}

// Given a bare name, run in the output's folder, the file is named as the
// user sees it there: ".NAME.XXXXXXXX".
TEST_P(Sweep, ABareNameIsSweptInTheCurrentFolder) {
  const std::string folder = NewFolder();
  LeaveFile(folder + "/.out.tga.0123abcd");
  RunOptions options = Options();
  options.cwd = folder;
  const RunResult run = quarvel_test::Run(WithOutput(SmallJob(), "out.tga"), options);
  EXPECT_EQ(0, run.status) << run.out;
  EXPECT_EQ(1u, Count(run.out, Removed(".out.tga.0123abcd"))) << run.out;
  EXPECT_EQ(std::vector<std::string>{"out.tga"}, NamesIn(folder));
}

// A file system that grants every lock, so that a live writer's file cannot
// be told from a dead one's: nothing is removed. In the ordinary folder the
// fault-injecting build grants every lock request; the FUSE folder is bindfs
// passing locks on to the folder beneath, all as its own process's, so that
// they never keep one another out.
TEST_P(Sweep, WhereLocksKeepNoOneOutNothingIsRemoved) {
  RunOptions options = Options();
  std::unique_ptr<FuseFolder> forwarding;
  std::string folder;
  if (GetParam() == Where::kFuseFolder) {
    forwarding = std::make_unique<FuseFolder>(std::vector<std::string>{"--multithreaded", "--enable-lock-forwarding"});
    if (!forwarding->skipReason().empty()) GTEST_SKIP() << forwarding->skipReason();
    folder = forwarding->path();
  } else {
    folder = NewFolder();
    options.env["QUARVEL_GRANT_EVERY_LOCK"] = "1";
  }
  LeaveFile(folder + "/.out.tga.0123abcd");
  const RunResult run = quarvel_test::Run(WithOutput(SmallJob(), folder + "/out.tga"), options);
  EXPECT_EQ(0, run.status) << run.out;
  EXPECT_EQ(0u, Count(run.out, "Removed")) << run.out;
  EXPECT_EQ((std::vector<std::string>{".out.tga.0123abcd", "out.tga"}), NamesIn(folder));
  EXPECT_TRUE(ReadFile(folder + "/out.tga") == SmallReference());
}

// A file that cannot be removed is named with "cannot delete file", and the
// run goes on; one that is gone by the time it is removed (another run was
// first) is no failure and is not named.
TEST_P(Sweep, AFileThatCannotBeRemovedIsNamedAndTheRunGoesOn) {
  if (GetParam() == Where::kFuseFolder) {
    GTEST_SKIP() << "bindfs has no rename that refuses to replace, which leaves the removal of the sweep the only one";
  }
  const std::string hold = base_ / "hold.fifo";
  ASSERT_EQ(0, ::mkfifo(hold.c_str(), 0600));
  for (const bool goneMeanwhile : {false, true}) {
    SCOPED_TRACE(goneMeanwhile ? "removed by someone else first" : "its removal fails");
    const std::string folder = NewFolder();
    const std::string left = folder + "/.out.tga.0123abcd";
    LeaveFile(left);
    // Published by a rename: the only removal of the run is the sweep's.
    RunOptions options = Options(true);
    options.env["QUARVEL_REFUSE_LINK"] = "1";
    options.env[goneMeanwhile ? "QUARVEL_HOLD_DELETE" : "QUARVEL_FAIL_DELETE"] = goneMeanwhile ? hold : "1";
    const std::string said = base_ / "stdout.txt";
    const int out = CreateFileFd(said);
    Child child(options.program, WithOutput(SmallJob(), folder + "/out.tga"), out, out, options.env);
    ::close(out);
    if (goneMeanwhile) {
      const int release = OpenFifoWriter(hold);
      ASSERT_GE(release, 0) << "the program never came to remove the file";
      EXPECT_EQ(0, ::unlink(left.c_str()));
      Feed(release, "x");
      ::close(release);
    }
    EXPECT_EQ(0, child.Wait()) << ReadFile(said);
    const std::string text = ReadFile(said);
    EXPECT_EQ(0u, Count(text, "Removed")) << text;
    EXPECT_EQ(goneMeanwhile ? 0u : 1u, Count(text, "\nError: cannot delete file " + left + "\n\n")) << text;
    const std::vector<std::string> stays = {".out.tga.0123abcd", "out.tga"};
    EXPECT_EQ(goneMeanwhile ? std::vector<std::string>{"out.tga"} : stays, NamesIn(folder));
    EXPECT_TRUE(ReadFile(folder + "/out.tga") == SmallReference());
  }
}

// Two runs for one name, the second started while the first is held in a
// write: the first's hidden file is never taken for a dead run's. Whichever
// publishes first has the name with the whole output; the other is refused
// with "already exists" and leaves nothing.
TEST_P(Sweep, ALiveWritersFileIsNeverRemoved) {
  const OutputJob& job = jobs_[2];
  const std::string& reference = (*references_)[2];
  for (const bool secondFirst : {true, false}) {
    SCOPED_TRACE(secondFirst ? "the second run publishes first" : "the first run publishes first");
    const std::string folder = NewFolder();
    const std::string output = folder + "/" + job.output;
    struct Writer {
      std::string fifo;
      std::string said;
      std::unique_ptr<Child> child;
      int release = -1;
    };
    Writer writers[2];
    for (int i = 0; i < 2; ++i) {
      Writer& writer = writers[i];
      writer.fifo = base_ / ("hold" + std::to_string(i) + (secondFirst ? "a" : "b"));
      writer.said = writer.fifo + ".txt";
      ASSERT_EQ(0, ::mkfifo(writer.fifo.c_str(), 0600));
      RunOptions options = Options(true);
      // The second run, when it publishes first, is not held.
      if (i == 0 || !secondFirst) options.env["QUARVEL_HOLD_WRITE"] = writer.fifo;
      const int out = CreateFileFd(writer.said);
      writer.child = std::make_unique<Child>(options.program, WithOutput(job, output), out, out, options.env);
      ::close(out);
      if (i == 1 && secondFirst) {
        EXPECT_EQ(0, writer.child->Wait()) << ReadFile(writer.said);
        continue;
      }
      writer.release = OpenFifoWriter(writer.fifo);
      ASSERT_GE(writer.release, 0) << "run " << i + 1 << " never reached its second write";
    }
    // Both hidden files while both are held; the first's beside the output
    // when the second has published.
    EXPECT_EQ(secondFirst ? 1u : 2u, HiddenNamesIn(folder, job.output).size());
    for (int i = 0; i < 2; ++i) {
      Writer& writer = writers[i];
      if (writer.release >= 0) {
        Feed(writer.release, "x");
        ::close(writer.release);
        const bool refused = secondFirst || i == 1;
        EXPECT_EQ(refused ? 1 : 0, writer.child->Wait()) << ReadFile(writer.said);
        if (refused) {
          EXPECT_EQ(1u, Count(ReadFile(writer.said), "\nError: output file " + output + " already exists\n\n"));
        }
      }
      EXPECT_EQ(0u, Count(ReadFile(writer.said), "Removed")) << ReadFile(writer.said);
    }
    EXPECT_EQ(std::vector<std::string>{job.output}, NamesIn(folder));
    EXPECT_TRUE(ReadFile(output) == reference);
  }
}

// Where the output has no name until it is whole (Linux's file without a
// name, in an ordinary folder), a killed run leaves nothing, and the folder
// is not read: a file of the hidden form stays.
TEST(SweepOnlyWithAHiddenName, AFileWithoutANameLeavesTheFolderAlone) {
  TempDir dir;
  LeaveFile(dir / ".out.tga.0123abcd");
  const RunResult run = quarvel_test::Run({"/C", dir / "out.tga", "50", dir.Write("v.txt", ValuesText({1, 3, 2}))});
  EXPECT_EQ(0, run.status) << run.out;
  EXPECT_EQ(0u, Count(run.out, "Removed")) << run.out;
  EXPECT_EQ((std::vector<std::string>{".out.tga.0123abcd", "out.tga", "v.txt"}), dir.Names());
}

INSTANTIATE_TEST_SUITE_P(Folders, Sweep, ::testing::Values(Where::kOrdinaryFolder, Where::kFuseFolder),
                         [](const ::testing::TestParamInfo<Where>& info) {
                           return info.param == Where::kFuseFolder ? std::string("Fuse") : std::string("Ordinary");
                         });

}  // namespace
}  // namespace quarvel_test
