// The platform layer: everything the program asks of the operating system,
// behind one interface with a POSIX and a Win32 implementation chosen by the
// build. It uses nothing else of the program, and everything may use it.
//
// The sections of this header come again, in the same order and under the
// same headings, in platform_posix.cpp and platform_win32.cpp, which hold
// only what differs between the systems, and in common.cpp, which holds what
// is the same on both, built on the few calls of each system's that common.h
// names. Linux's cgroup CPU quota is read from its text in cgroup_quota.cpp.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace quarvel {

// --- The build.

// Whether assertions are checked (a build without NDEBUG, as Debug): what
// only they read is kept then alone.
#ifdef NDEBUG
inline constexpr bool kAssertionsChecked = false;
#else
inline constexpr bool kAssertionsChecked = true;
#endif

// --- Process start.

// Makes the process safe to run whatever state it was started in: standard
// input, output and error are opened onto the null device when closed, so no
// file the program creates can ever become one of them, and a lost console
// or a file-size limit turns into failed writes instead of a fatal signal.
// False when that cannot be done; the program must then stop.
bool PrepareProcess();

// The arguments as UTF-8 text, whatever the platform hands the entry
// function (on Windows the ANSI code page, which cannot name every file), and
// their count in *argc.
const char* const* ProgramArguments(int* argc, char** argv);

// --- Console text.

// Writes UTF-8 text to standard output: every message, the usage text and
// the progress lines go out through here and nowhere else. On POSIX the
// bytes go out as they are. On Windows a console is given the text as
// UTF-16 through the console's own API, so that every name shows right
// whatever its code page, and a pipe or a file gets the UTF-8 bytes; either
// way with CR LF line ends. Text that cannot be delivered is lost without
// changing anything else the program does.
void WriteConsoleText(std::string_view text);

// The pieces of one message, written as one piece of text.
void PrintParts(const std::string_view* parts, std::size_t count);

template <typename... Parts>
void Print(const Parts&... parts) {
  const std::string_view views[] = {std::string_view(parts)...};
  PrintParts(views, sizeof...(parts));
}

// --- Processors.

// How many processors this process may run on at once: its affinity mask,
// and on Linux a cgroup's CPU quota rounded up; at least 1.
unsigned UsableProcessorCount();

// Linux queues a new thread on the processor of the thread that starts it
// and moves it to an idle one only at its next balancing tick, a few
// milliseconds later: longer than a small picture's coding takes. A thread
// just started is kept off the caller's processor until the caller lets it
// run anywhere again, so it starts at once where another is free. Both are
// hints: where a system cannot take them, or needs none (Windows starts a
// thread on an idle processor), they do nothing.
void KeepOffThisProcessor(std::thread& thread);
void LetRunAnywhere(std::thread& thread);

// --- Paths.

// True when the path names an existing file or directory; every failure to
// read its attributes counts as not existing. A path that ends in a slash
// names a directory, so on a plain file it does not exist.
bool PathExists(const char* path);

// True when anything stands under the name, a symbolic link that leads
// nowhere included: a name that a new file cannot take.
bool NameTaken(const char* path);

// --- The break key.

// Set to 1 by the break handler, never cleared.
extern volatile std::sig_atomic_t BreakRequested;

// The break key, a request to end the process and the loss of its console
// only raise BreakRequested. An event that the process was started to ignore
// stays ignored. Interrupted reads and writes go on.
void InstallBreakHandler();
// Restores what InstallBreakHandler replaced; harmless to call more than once.
// In the program's own process (PrepareProcess was called) the break events
// are held back from then on, until the process exits: its status is the
// run's, whenever a late break comes.
void RemoveBreakHandler();
// From now on the break events are ignored until RemoveBreakHandler: the
// clean-up after a break must not be cut short by a second one.
void IgnoreBreakEvents();

class BreakHandlerGuard {
 public:
  BreakHandlerGuard() { InstallBreakHandler(); }
  ~BreakHandlerGuard() { RemoveBreakHandler(); }
  BreakHandlerGuard(const BreakHandlerGuard&) = delete;
  BreakHandlerGuard& operator=(const BreakHandlerGuard&) = delete;
};

// --- The system seam: the product binary links the plain version; a test
// binary links one that fails on demand (and wraps the C library's file
// calls, see tests/support/fault_seam.cpp).

// calloc: large blocks come as lazily zeroed pages.
void* AllocateZeroed(std::size_t bytes);

// --- Memory.

struct FreeDeleter {
  void operator()(void* block) const { std::free(block); }
};

template <typename T>
using ZeroedArray = std::unique_ptr<T[], FreeDeleter>;

// A zero-filled array of count elements, or null when it cannot be had
// (including a size that does not fit in size_t).
template <typename T>
ZeroedArray<T> AllocateZeroedArray(std::size_t count) {
  if (count > static_cast<std::size_t>(-1) / sizeof(T)) return nullptr;
  return ZeroedArray<T>(static_cast<T*>(AllocateZeroed(count * sizeof(T))));
}

// --- Files. Every file is read and written as bytes, without any text-mode
// translation, so the files are the same on every platform.

// An open file: a POSIX descriptor, or a Windows CRT descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset();

 private:
  int fd_ = -1;
};

// Closes a copy of the descriptor. A file system that reports some failed
// writes only when a file is closed (a full network disk) reports them here,
// while the file itself stays open; false on such a report.
bool CloseCopy(int fd);

// --- Files that are given their name only when they are whole.

enum class CreateResult { kCreated, kExists, kFailed };
enum class PublishResult { kPublished, kExists, kFailed };

// A new file, written where no one can take it for the finished one, that
// gets its name only when PublishPendingFile gives it. Which way depends on
// what the output's folder allows, the first that works:
//   kUnnamed: (Linux) a file without any name in the output's folder. Until
//     it is published nothing can see it, and when the process ends before
//     that, however it ends, the system frees it: nothing is left at all.
//   kHidden: a hidden name beside the output (".NAME.XXXXXXXX"), published by
//     a link or a rename that never replaces anything. A killed process may
//     leave that name behind, never a partial file under the output's. On
//     Windows it is marked for deletion until it is published, so that even
//     a terminated process leaves nothing.
//   kFinal: the output's own name, created exclusively, where the folder
//     allows neither (no way to publish without replacing).
// A file that is neither published nor discarded is discarded when it goes.
class PendingFile {
 public:
  enum class Kind { kUnnamed, kHidden, kFinal };

  PendingFile() = default;
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  int fd() const { return file_.get(); }
  Kind kind() const { return kind_; }
  // Its name on disk until it is published; empty when it has none.
  const std::string& name() const { return name_; }

 private:
  friend CreateResult CreatePendingFile(const char* path, PendingFile* out);
  friend PublishResult PublishPendingFile(PendingFile* file, const char* path);
  friend bool DiscardPendingFile(PendingFile* file);

  // It has its name: nothing is left to discard, and it is closed.
  void MarkPublished() {
    open_ = false;
    name_.clear();
    file_.Reset();
  }

  UniqueFd file_;
  Kind kind_ = Kind::kUnnamed;
  std::string name_;
  bool linkable_ = false;  // kHidden: published by a link, else by a rename
  bool open_ = false;      // neither published nor discarded yet
};

// Creates a file for path, out of sight where the folder allows it (see
// PendingFile). kExists when the output's own name had to be used and was
// taken; the name is not tested otherwise, PublishPendingFile does that.
CreateResult CreatePendingFile(const char* path, PendingFile* out);

// Gives the file its name, path, which it never replaces: kExists when a
// file, directory or link (even a dangling one) has taken it meanwhile. The
// file is then still pending. Afterwards it is closed.
PublishResult PublishPendingFile(PendingFile* file, const char* path);

// Closes the file and removes whatever name it has; false when a name of it
// stays on disk (file->name() then says which).
bool DiscardPendingFile(PendingFile* file);

// What SweepLeftFiles says of each file it removed (removed) or could not
// remove: the folder as the output's path gives it (up to its last
// separator, empty for the current folder) and the file's name there.
using LeftFileReport = void (*)(std::string_view folder, std::string_view name, bool removed);

// Removes the hidden files that runs for path left when they were killed
// before publishing, once file, this run's own, has been created. Only
// where file has a hidden name: a file without a name leaves nothing, and
// on Windows the system removes a marked file however its process ends.
// While a run writes under a hidden name it holds a lock on the file, which
// the system drops when the process ends, however it ends; a file is taken
// for a dead run's only when its lock can be had at once, and only a name
// of exactly the hidden form for path, a regular file of this user's. On a
// file system whose locks do not exclude (a second lock of the run's own
// file is granted), nothing is removed. A file already gone (another run
// removed it first) is no failure, and none of this stops the run.
void SweepLeftFiles(const char* path, const PendingFile& file, LeftFileReport report);

// --- Reading and writing files.

// Opens an existing regular file (or FIFO, device) for reading; a directory
// counts as a file that cannot be opened.
bool OpenForReading(const char* path, UniqueFd* out);

// Reads up to size bytes: the count, 0 at the end of the file, -1 on a
// failure. An interrupted read is resumed, never taken for the end.
std::ptrdiff_t ReadSome(int fd, void* buffer, std::size_t size);

// Writes all bytes, resuming after partial writes; false on any failure.
bool WriteAll(int fd, const void* data, std::size_t size);

}  // namespace quarvel
