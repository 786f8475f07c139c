// The platform layer: everything the program asks of the operating system,
// behind one interface with a POSIX and a Win32 implementation chosen by the
// build. It uses nothing else of the program, and everything may use it.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace quarvel {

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

// --- Paths.

// True when the path names an existing file or directory; every failure to
// read its attributes counts as not existing. A path that ends in a slash
// names a directory, so on a plain file it does not exist.
bool PathExists(const char* path);

// --- The break key.

// Set to 1 by the break handler, never cleared.
extern volatile std::sig_atomic_t BreakRequested;

// The break key, a request to end the process and the loss of its console
// only raise BreakRequested. An event that the process was started to ignore
// stays ignored. Interrupted reads and writes go on.
void InstallBreakHandler();
// Restores what InstallBreakHandler replaced; harmless to call more than once.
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

class UniqueFd;

// --- The system seam: the product binary links the plain versions; a test
// binary links versions that fail on demand.

// calloc: large blocks come as lazily zeroed pages.
void* AllocateZeroed(std::size_t bytes);
// Closes a half-written file and deletes it (DiscardFile); true when it is gone.
bool ForceDelete(UniqueFd* file, const char* path);

// --- Memory.

struct FreeDeleter {
  void operator()(void* block) const { std::free(block); }
};

template <typename T>
using ZeroedArray = std::unique_ptr<T[], FreeDeleter>;

// A zero-filled array of count elements, or null when it cannot be had
// (including a size that does not fit in size_t).
template <typename T>
ZeroedArray<T> AllocateZeroedArray(std::size_t count, std::size_t extraBytes = 0) {
  const std::size_t maxCount = (static_cast<std::size_t>(-1) - extraBytes) / sizeof(T);
  if (count > maxCount) return nullptr;
  return ZeroedArray<T>(static_cast<T*>(AllocateZeroed(count * sizeof(T) + extraBytes)));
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
  // Closes now; false when the close reports an error.
  bool Close();
  void Reset();

 private:
  int fd_ = -1;
};

enum class CreateResult { kCreated, kExists, kFailed };

// Creates a new file for writing, never following or replacing whatever is
// already at the path (a file, a directory or a symbolic link, dangling or
// not): tests once more that nothing is there, then creates it exclusively.
CreateResult CreateNewFile(const char* path, UniqueFd* out);

// CreateNewFile with the program's messages for its refusals ("already
// exists", "cannot open output file"); false when it printed one.
bool CreateOutputFile(const char* path, UniqueFd* out);

// Deletes a file; true on success.
bool RemoveFile(const char* path);

// Closes a file this program created and deletes it; true when it is gone.
// On Windows the deletion goes through the file's own handle before the
// close: every other opener had to share deletion, so none can keep the file
// (nor, where the system has POSIX semantics, its name) alive. On POSIX the
// file is closed, then unlinked. The file is closed either way.
bool DiscardFile(UniqueFd* file, const char* path);

// Opens an existing regular file (or FIFO, device) for reading; a directory
// counts as a file that cannot be opened.
bool OpenForReading(const char* path, UniqueFd* out);

// Reads up to size bytes: the count, 0 at the end of the file, -1 on a
// failure. An interrupted read is resumed, never taken for the end.
std::ptrdiff_t ReadSome(int fd, void* buffer, std::size_t size);

// Writes all bytes, resuming after partial writes; false on any failure.
bool WriteAll(int fd, const void* data, std::size_t size);

}  // namespace quarvel
