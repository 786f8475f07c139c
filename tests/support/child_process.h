// A program started by a test and controlled while it runs: its state and
// signal dispositions read from /proc, signals sent, and the FIFOs and pipes
// it is held at. Every wait has a deadline, so that a hang fails.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace quarvel_test {

using Clock = std::chrono::steady_clock;
inline constexpr auto kDeadline = std::chrono::seconds(5);

inline void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// How a program is started, beyond the shell's defaults.
struct ChildStart {
  std::vector<int> ignored;  // signals the program inherits as ignored
  bool closeStdin = false;   // outFd or errFd -1: that descriptor is closed too
  std::string cgroupProcs;   // the cgroup.procs file of a cgroup to run in, empty: the test's
  int onlyCpu = -1;          // the one processor it may run on, -1: the test's
};

// A started program, killed and reaped at destruction unless it was waited for.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args, int outFd, int errFd,
        const std::map<std::string, std::string>& env = {}, const ChildStart& start = {})
      : ignored_(start.ignored) {
    quarvel_test::ExecVectors vectors(program, args, env);

    pid_ = ::fork();
    if (pid_ == 0) {
      // Never outlives the test, even one that is killed.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The program starts as from a shell: default dispositions, nothing blocked.
      for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) ::signal(sig, SIG_DFL);
      for (const int sig : start.ignored) ::signal(sig, SIG_IGN);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      const int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      if (outFd >= 0) ::dup2(outFd, 1);
      if (errFd >= 0) ::dup2(errFd, 2);
      if (start.closeStdin) ::close(0);
      if (start.onlyCpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(start.onlyCpu, &one);
        if (::sched_setaffinity(0, sizeof one, &one) != 0) _exit(126);
      }
      if (!start.cgroupProcs.empty()) {
        // Only calls that are safe after a fork: the test may have threads.
        char pid[24];
        char* first = pid + sizeof pid;
        *--first = '\n';
        for (unsigned long number = static_cast<unsigned long>(::getpid()); number != 0; number /= 10) {
          *--first = static_cast<char>('0' + number % 10);
        }
        const auto length = static_cast<std::size_t>(pid + sizeof pid - first);
        const int procs = ::open(start.cgroupProcs.c_str(), O_WRONLY);
        if (procs < 0 || ::write(procs, first, length) != static_cast<ssize_t>(length)) _exit(126);
        ::close(procs);
      }
      if (outFd < 0) ::close(1);
      if (errFd < 0) ::close(2);
      ::execve(program.c_str(), vectors.argv(), vectors.envp());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // The program's state letter from /proc (R, S, D, Z...), or 0 when gone.
  char State() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : 0;
  }

  // Asleep in a system call with its break handlers in place (for every break
  // signal it was not started to ignore): a signal now reaches the handler and
  // interrupts the call.
  bool SleepsWithHandlers() const {
    unsigned long long wanted = 0;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
      if (std::find(ignored_.begin(), ignored_.end(), sig) == ignored_.end()) wanted |= Bit(sig);
    }
    return State() == 'S' && (SignalMask("SigCgt:") & wanted) == wanted;
  }

  // Its break handler in place: from here on a break reaches the program,
  // not the default action.
  bool CatchesBreaks() const { return (SignalMask("SigCgt:") & Bit(SIGINT)) != 0; }

  // Every thread of the program asleep (the drawing waiting for the output
  // thread, which waits in its turn); false when it has ended.
  bool AllThreadsAsleep() const {
    std::error_code error;
    int threads = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", error)) {
      std::ifstream in(task.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto close = text.rfind(')');
      if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'S') return false;
      ++threads;
    }
    return !error && threads > 0;
  }

  // Whether it has a file open in the folder other than its standard
  // descriptors and `except`: the output it writes, which has no name there
  // (or a hidden one) until it is whole.
  bool WritesInto(const std::string& folder, const std::string& except) const {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", error)) {
      if (std::stoi(entry.path().filename().string()) <= 2) continue;
      const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
      if (!error && target.rfind(folder + "/", 0) == 0 && target != except) return true;
    }
    return false;
  }

  // Asleep with every break signal ignored: in the clean-up after a break.
  bool SleepsIgnoringBreaks() const {
    const unsigned long long all = Bit(SIGINT) | Bit(SIGTERM) | Bit(SIGHUP);
    return State() == 'S' && (SignalMask("SigIgn:") & all) == all;
  }

  // Waits until the condition holds; false at the deadline or when the
  // program has ended meanwhile.
  bool WaitUntil(const std::function<bool()>& condition) const {
    const auto end = Clock::now() + kDeadline;
    while (Clock::now() < end) {
      if (condition()) return true;
      const char state = State();
      if (state == 'Z' || state == 0) return false;
      Pause(1);
    }
    return false;
  }

  void Signal(int sig) const { ::kill(pid_, sig); }

  // Whether it has ended, without waiting; then *status is as from Wait.
  bool Ended(int* status) {
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) != pid_) return false;
    pid_ = -1;
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
    return true;
  }

  // Exit status, 128 + signal number when killed, -1 when still running at the
  // deadline (the program is then killed).
  int Wait() {
    const auto end = Clock::now() + kDeadline;
    int status = 0;
    for (;;) {
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) break;
      if (got < 0 && errno != EINTR) return -1;
      if (Clock::now() >= end) return -1;  // the destructor kills it
      Pause(2);
    }
    pid_ = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  }

 private:
  static unsigned long long Bit(int sig) { return 1ull << (sig - 1); }

  // One of the signal masks of /proc/PID/status ("SigCgt:", "SigIgn:").
  unsigned long long SignalMask(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size()), nullptr, 16);
    }
    return 0;
  }

  pid_t pid_ = -1;
  std::vector<int> ignored_;
};

inline int CreateFileFd(const std::string& path) { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); }

// Opens the writing end of a FIFO once the program has opened its reading end.
inline int OpenFifoWriter(const std::string& path) {
  const auto end = Clock::now() + kDeadline;
  while (Clock::now() < end) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    if (errno != ENXIO) return -1;
    Pause(1);
  }
  return -1;
}

// Bytes written to a pipe or FIFO that nobody has read yet.
inline int Unread(int fd) {
  int pending = -1;
  return ::ioctl(fd, FIONREAD, &pending) == 0 ? pending : -1;
}

// Writes what the reader takes; a reader that has stopped reading ends it.
inline void Feed(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Everything left in a pipe until its last writer closes it, or the deadline.
inline std::string Drain(int fd) {
  std::string all;
  const auto end = Clock::now() + kDeadline;
  char chunk[4096];
  while (Clock::now() < end) {
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n > 0) all.append(chunk, static_cast<std::size_t>(n));
  }
  return all;
}


}  // namespace quarvel_test
