/*
 * Runs the program under test in a forked child and collects its output, exit status and peak
 * memory. Every RunOptions setting is applied in the child between fork and execve. The parent
 * drains both output pipes until each has closed, then reaps the child with wait4. Around that sit
 * a scratch folder removed at destruction, ways to force the fault-injecting build down each
 * pending-file path, file and input helpers, a packet expander for checking images, and the
 * expected usage text.
 */
#include "support/test_support.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <ftw.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quarvel_test {

// QUARVEL_BINARY and QUARVEL_FAULT_BINARY are macros that the build must define.
std::string ProgramPath() { return QUARVEL_BINARY; }
std::string FaultProgramPath() { return QUARVEL_FAULT_BINARY; }

namespace {

// One read of at most 64 KiB. End of file, or an error other than EINTR or EAGAIN, marks the pipe
// closed so that Run's loop can end.
void DrainInto(int fd, std::string* sink, bool* open) {
  char chunk[65536];
  const ssize_t got = ::read(fd, chunk, sizeof chunk);
  if (got > 0) {
    sink->append(chunk, static_cast<std::size_t>(got));
  } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
    *open = false;
  }
}

}  // namespace

// Pointers are taken only once text_ holds every string, because growing a vector of strings may
// move their characters. The first argc strings go to argv and the rest to envp. Extra entries
// follow the inherited ones, so a key that is already set appears twice.
ExecVectors::ExecVectors(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& extraEnv) {
  text_.push_back(program);
  text_.insert(text_.end(), args.begin(), args.end());
  const std::size_t argc = text_.size();
  for (char** e = environ; *e != nullptr; ++e) text_.emplace_back(*e);
  for (const auto& [key, value] : extraEnv) text_.push_back(key + "=" + value);
  for (std::size_t i = 0; i < text_.size(); ++i) {
    (i < argc ? argv_ : envp_).push_back(text_[i].data());
  }
  argv_.push_back(nullptr);
  envp_.push_back(nullptr);
}

RunResult Run(const std::vector<std::string>& args, const RunOptions& options) {
  const std::string program = options.program.empty() ? ProgramPath() : options.program;
  int outPipe[2];
  int errPipe[2];
  if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) throw std::runtime_error("pipe failed");

  ExecVectors vectors(program, args, options.env);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // Both write ends land on 1 and 2 and all four pipe ends are closed, so the parent sees end of
  // file once the child's copies are gone.
  if (pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    // Without a path, standard input is /dev/null, so the program never waits on the test's
    // terminal.
    const std::string in = options.stdinPath.empty() ? "/dev/null" : options.stdinPath;
    const int inFd = ::open(in.c_str(), O_RDONLY);
    if (inFd > 0) {
      ::dup2(inFd, 0);
      ::close(inFd);
    }
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) _exit(127);
    if (options.fileSizeLimit >= 0) {
      struct rlimit limit;
      limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.fileSizeLimit);
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
    // program.
    if (options.ignoreFileSizeSignal) ::signal(SIGXFSZ, SIG_IGN);
    if (options.umask >= 0) ::umask(static_cast<mode_t>(options.umask));
    // Only calls that are safe after a fork: the test may have threads.
    const auto setupFailed = [](const char* what) {
      const char lead[] = "test setup failed: ";
      if (::write(2, lead, sizeof lead - 1) >= 0 && ::write(2, what, std::strlen(what)) >= 0) {
        if (::write(2, "\n", 1) < 0) _exit(kSetupFailed);
      }
      _exit(kSetupFailed);
    };
    if (options.withoutNullDevice) {
      if (::unshare(CLONE_NEWNS) != 0) setupFailed("unshare");
      // Propagation is made private first, so the tmpfs laid over /dev stays inside this
      // namespace.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) setupFailed("mount private");
      if (::mount("none", "/dev", "tmpfs", 0, nullptr) != 0) setupFailed("mount /dev");
    }
    // Groups are set before setuid, because once root is given up the process can no longer change
    // them.
    if (options.gid >= 0) {
      if (::setgroups(0, nullptr) != 0) setupFailed("setgroups");
      if (::setgid(static_cast<gid_t>(options.gid)) != 0) setupFailed("setgid");
    }
    if (options.uid >= 0 && ::setuid(static_cast<uid_t>(options.uid)) != 0) setupFailed("setuid");
    // Closed last, after every setup step, so the program starts with that descriptor number free.
    if (options.closeStdin) ::close(0);
    if (options.closeStdout) ::close(1);
    // A pending alarm survives execve, and so does the signal for a parent
    // that dies first.
    if (options.timeLimitSeconds > 0) ::alarm(options.timeLimitSeconds);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execve(program.c_str(), vectors.argv(), vectors.envp());
    _exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);

  RunResult result;
  bool outOpen = true;
  bool errOpen = true;
  // Both pipes are read as data arrives, so a child that fills one pipe never blocks while the
  // parent waits on the other.
  while (outOpen || errOpen) {
    struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      // Any other poll error stops the reading, but the child is still reaped below.
      break;
    }
    if (outOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) DrainInto(outPipe[0], &result.out, &outOpen);
    if (errOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) DrainInto(errPipe[0], &result.err, &errOpen);
  }
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  // ru_maxrss is in kilobytes on Linux.
  result.peakMemoryKb = usage.ru_maxrss;
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A signal death is shown the way shells show it: SIGKILL (9) gives 137.
    result.status = 128 + WTERMSIG(status);
  }
  return result;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // TMPDIR is used when it is set and not empty. mkdtemp replaces the six X's in place.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quarvel-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// FTW_DEPTH removes a folder's contents before the folder itself, and FTW_PHYS removes links
// without following them. A failed remove returns nonzero and so ends the walk.
TempDir::~TempDir() {
  ::nftw(
      path_.c_str(),
      [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  const std::string full = *this / name;
  WriteFile(full, content);
  return full;
}

bool TempDir::Exists(const std::string& name) const {
  struct stat attributes;
  // lstat, so a dangling symbolic link still counts as present.
  return ::lstat((*this / name).c_str(), &attributes) == 0;
}

std::vector<std::string> TempDir::Names() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path_)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string TempDir::HiddenFileOf(const std::string& name) const {
  const std::string prefix = "." + name + ".";
  for (const std::string& entry : Names()) {
    // Exactly eight characters after the prefix: for "out.png", a 17-byte name such as
    // ".out.png.ab12cd34". The first match in sorted order wins.
    if (entry.size() == prefix.size() + 8 && entry.compare(0, prefix.size(), prefix) == 0) return *this / entry;
  }
  return "";
}

void UsePendingWay(PendingWay way, RunOptions* options) {
  // Each later way adds one refusal to those before it: kFinalName refuses the unnamed file, the
  // link and the rename.
  if (way == PendingWay::kUnnamed) return;
  options->program = FaultProgramPath();
  options->env["QUARVEL_REFUSE_UNNAMED"] = "1";
  if (way == PendingWay::kHiddenLinked) return;
  options->env["QUARVEL_REFUSE_LINK"] = "1";
  if (way == PendingWay::kHiddenRenamed) return;
  options->env["QUARVEL_REFUSE_RENAME"] = "1";
}

std::string ProgramCopyIn(const TempDir& dir, bool faulty) {
  const std::string copy = dir / (faulty ? "quarvel_faulty" : "quarvel");
  std::filesystem::copy_file(faulty ? FaultProgramPath() : ProgramPath(), copy,
                             std::filesystem::copy_options::overwrite_existing);
  struct stat folder;
  // The folder keeps its own mode bits and gains execute for everyone (0711), so that other users
  // can reach the copy by its path.
  if (::chmod(copy.c_str(), 0755) != 0 || ::stat(dir.path().c_str(), &folder) != 0 ||
      ::chmod(dir.path().c_str(), (folder.st_mode & 07777) | 0711) != 0) {
    throw std::runtime_error("cannot open " + dir.path() + " to every user");
  }
  return copy;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::uint8_t> ReadBytes(const std::string& path) {
  const std::string text = ReadFile(path);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // The stream's state is checked after the write, so a failure to open or to write both throw.
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ValuesText(const std::vector<double>& values) {
  std::string text;
  char line[64];
  for (double value : values) {
    // Seventeen significant digits are enough for every double to read back as the same value.
    std::snprintf(line, sizeof line, "%.17g\n", value);
    text += line;
  }
  return text;
}

std::string PriceWalk(int n, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> step(-10000, 10000);
  std::string text;
  // Fixed point in ten-thousandths: the walk starts at 1000.0000 and moves at most 1.0000 a line.
  // For example, 10001234 prints as "1000.1234".
  long long value = 10000000;
  char line[32];
  for (int i = 0; i < n; ++i) {
    value += step(random);
    std::snprintf(line, sizeof line, "%lld.%04lld\n", value / 10000, value % 10000);
    text += line;
  }
  return text;
}

std::vector<std::string> WithOutput(const OutputJob& job, const std::string& output) {
  std::vector<std::string> args = job.args;
  for (std::string& arg : args) {
    // Only arguments exactly equal to "OUT" are replaced.
    if (arg == "OUT") arg = output;
  }
  return args;
}

std::vector<std::uint8_t> ExpandPackets(const std::vector<std::uint8_t>& image) {
  std::vector<std::uint8_t> pixels;
  if (image.size() < 18) return pixels;
  // Each packet is two bytes: a header of 0x80 or more, and a pixel value that is repeated header
  // minus 127 times, so 0x85 gives six pixels.
  for (std::size_t i = 18; i < image.size(); i += 2) {
    if (image[i] < 0x80 || i + 1 >= image.size()) return {};
    pixels.insert(pixels.end(), image[i] - 127u, image[i + 1]);
  }
  return pixels;
}

const char* const kVersion = QUARVEL_VERSION;

// Adjacent literals and the version macro join into one string at compile time.
const char* const kUsage =
    "Quarvel v" QUARVEL_VERSION " creates a simple wide (line) graph without any x-axis adjustments.\n"
    "The width, in pixels, of this graph is equal to the number of x-axis values. So\n"
    "each record is represented, and different y-axis values can be compared.\n\n"
    "Usage: QUARVEL.EXE </C|/D|/E> <output> <height> <input> [<input2>]\n"
    "       QUARVEL.EXE </X> <input> <output>\n\n"
    "Example: QUARVEL.EXE /E DEMO.TGA 768 SP500MA5.TXT VIX.TXT\n"
    "         QUARVEL.EXE /X DEMO.TGA DEMO.TXT\n\n"
    "/C, -c: connect individual points (line graph)\n"
    "/D, -d: do not connect individual points\n"
    "/E, -e: connect individual points (line graph), store values in image\n"
    "/X, -x: extract values from image\n"
    "output: output file (a name ending in .png gives a PNG, any other a TGA)\n"
    "height: height, in pixels, of the graph (range 2-65535)\n"
    "input:  input file (input2: optional secondary input file)\n\n"
    "Input file format: one value per line. If a secondary input text file is\n"
    "used, then the number of values must be equal to the number of values in\n"
    "the first input file.\n";

}  // namespace quarvel_test
