// Helpers shared by the tests: running the real binary, scratch folders,
// reading bytes and expanding the packets of an image.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quarvel_test {

// Path of the program under test, and of the same program built with the
// fault-injecting system seam (see fault_seam.cpp).
std::string ProgramPath();
std::string FaultProgramPath();

struct RunOptions {
  std::string cwd;                          // empty: the test's own
  std::map<std::string, std::string> env;   // added to the environment
  long long fileSizeLimit = -1;             // RLIMIT_FSIZE in bytes, -1: none
  bool ignoreFileSizeSignal = false;        // SIGXFSZ ignored: writes fail instead
  std::string program;                      // empty: ProgramPath()
  std::string stdinPath;                    // empty: /dev/null
  bool closeStdin = false;                  // started with standard input closed
  bool closeStdout = false;                 // started with standard output closed
  int umask = -1;                           // the file creation mask, -1: the test's own
  int uid = -1;                             // run as this user and group (the test must
  int gid = -1;                             //   be root), -1: the test's own
  bool withoutNullDevice = false;           // /dev empty, in a mount namespace of its own
  // Killed by SIGALRM after this long: a program that hangs fails its test
  // in a minute at most, and never outlives it (nor does it outlive a test
  // that is killed: it then gets SIGKILL).
  unsigned timeLimitSeconds = 60;
};

// A RunResult status when the child could not be set up as asked (no right to
// change user or to make a mount namespace); err then says what failed.
constexpr int kSetupFailed = 126;

struct RunResult {
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
  int status = -1;  // exit status, or 128 + signal number
  long peakMemoryKb = 0;  // the child's largest resident set (from before its execve, too)
};

// The argument and environment vectors for execve: the program and its args,
// and this process's environment with extra entries added. Built before a
// fork, so that the child only calls execve.
class ExecVectors {
 public:
  ExecVectors(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& extraEnv);
  char* const* argv() { return argv_.data(); }
  char* const* envp() { return envp_.data(); }

 private:
  std::vector<std::string> text_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// The ways in which the program keeps a file out of sight until it is whole,
// each forced through the fault-injecting build: the first that works is
// taken, so the later ones are reached by refusing those before them.
enum class PendingWay {
  kUnnamed,        // no name at all (Linux's O_TMPFILE): the default
  kHiddenLinked,   // a hidden name, published by a link
  kHiddenRenamed,  // a hidden name, published by a no-replace rename
  kFinalName,      // created under its final name, the last resort
};
void UsePendingWay(PendingWay way, RunOptions* options);

// Runs the program with args (without the program name) and waits for it.
RunResult Run(const std::vector<std::string>& args, const RunOptions& options = {});

// A scratch folder, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  std::string Write(const std::string& name, const std::string& content) const;
  bool Exists(const std::string& name) const;
  // Every name in the folder, sorted.
  std::vector<std::string> Names() const;
  // The path of the hidden file that stands for output `name` until it is
  // published (".NAME.XXXXXXXX"); empty when there is none.
  std::string HiddenFileOf(const std::string& name) const;

 private:
  std::string path_;
};

// A copy of the program (or of its fault-injecting build) in dir, which
// every user may then enter: the build's own may lie in a folder that others
// cannot (a clone in a home folder of mode 0700).
std::string ProgramCopyIn(const TempDir& dir, bool faulty = false);

std::string ReadFile(const std::string& path);
std::vector<std::uint8_t> ReadBytes(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

// The values as text, one "%.17g" per line.
std::string ValuesText(const std::vector<double>& values);

// A random walk with four decimals, as a column of prices would be: n lines.
std::string PriceWalk(int n, unsigned seed);

// A run whose output is named apart from its arguments, so that a test can
// give it a folder of its own.
struct OutputJob {
  const char* name;
  std::vector<std::string> args;  // "OUT" stands for the output's path
  const char* output = "out";     // its name
};
std::vector<std::string> WithOutput(const OutputJob& job, const std::string& output);

// The pixel bytes of a graph image's packets after its 18-byte header; empty
// when a packet is not a run-length packet or the data ends inside a packet.
std::vector<std::uint8_t> ExpandPackets(const std::vector<std::uint8_t>& image);

// The usage text, byte for byte.
extern const char* const kUsage;
// The version the build gives the program (CMake's project version).
extern const char* const kVersion;

}  // namespace quarvel_test
