// The program's small POSIX layer: existence of a path, the break key,
// forced deletion, exclusive creation of output files, and RAII owners for
// zero-filled heap blocks, descriptors and streams.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace quarvel {

// True when the path names an existing file or directory; every failure to
// read its attributes counts as not existing.
bool PathExists(const char* path);

// Set to 1 by the break handler, never cleared.
extern volatile std::sig_atomic_t BreakRequested;

// SIGINT (the break key) and SIGTERM only raise BreakRequested; SA_RESTART
// keeps interrupted reads and writes going instead of failing them.
void InstallBreakHandler();
// Restores the dispositions saved by InstallBreakHandler; harmless to call
// more than once.
void RemoveBreakHandler();

class BreakHandlerGuard {
 public:
  BreakHandlerGuard() { InstallBreakHandler(); }
  ~BreakHandlerGuard() { RemoveBreakHandler(); }
  BreakHandlerGuard(const BreakHandlerGuard&) = delete;
  BreakHandlerGuard& operator=(const BreakHandlerGuard&) = delete;
};

// --- The system seam: the product binary links the plain versions; a test
// binary links versions that fail on demand.

// calloc: large blocks come as lazily zeroed pages.
void* AllocateZeroed(std::size_t bytes);
// Deletes a file at once; true on success.
bool ForceDelete(const char* path);

// --- Owners.

// Asks for huge pages over a large block that is written in scattered places
// (a raster drawn column by column), sparing a page-table walk per access.
void AdviseHugePages(void* block, std::size_t bytes);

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

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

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
// already at the path (a file, a directory or a symbolic link, dangling or not).
CreateResult CreateExclusive(const char* path, UniqueFd* out);

// Creates an output file (the image, or the text of an extract run): tests
// once more that nothing is at the path, then creates it exclusively. On a
// refusal its one message has been printed and the result is false.
bool CreateOutputFile(const char* path, UniqueFd* out);

enum class OpenResult { kOpened, kFailed };

// Opens an existing regular file (or FIFO, device) for reading; a directory
// counts as a file that cannot be opened.
OpenResult OpenForReading(const char* path, UniqueFd* out);

// Writes all bytes, resuming after partial writes; false on any failure.
bool WriteAll(int fd, const void* data, std::size_t size);

}  // namespace quarvel
