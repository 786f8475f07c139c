/*
 * POSIX side of the platform layer: stat-based path tests, a break handler that only sets a flag,
 * huge-page advice, descriptor ownership, exclusive file creation, reading opens and a full-write
 * loop. InstallBreakHandler and RemoveBreakHandler share the saved dispositions and the installed
 * flag, so they must come in pairs. Opens retry on EINTR.
 */
#include "driver/platform.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarvel {

// A volatile sig_atomic_t, so the handler's store is well defined in signal context.
volatile std::sig_atomic_t BreakRequested = 0;

namespace {

constexpr int kBreakSignals[] = {SIGINT, SIGTERM};
// One saved disposition per signal, at the same index as in kBreakSignals; RemoveBreakHandler
// restores from here.
struct sigaction savedActions[sizeof(kBreakSignals) / sizeof(kBreakSignals[0])];
bool handlerInstalled = false;

extern "C" void BreakHandler(int) { BreakRequested = 1; }

}  // namespace

bool PathExists(const char* path) {
  struct stat attributes;
  return ::stat(path, &attributes) == 0;
}

void InstallBreakHandler() {
  // A second install would overwrite the saved dispositions with this handler, leaving nothing to
  // restore.
  if (handlerInstalled) return;
  struct sigaction action {};
  action.sa_handler = BreakHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < sizeof(kBreakSignals) / sizeof(kBreakSignals[0]); ++i) {
    ::sigaction(kBreakSignals[i], &action, &savedActions[i]);
  }
  handlerInstalled = true;
}

void RemoveBreakHandler() {
  if (!handlerInstalled) return;
  for (std::size_t i = 0; i < sizeof(kBreakSignals) / sizeof(kBreakSignals[0]); ++i) {
    ::sigaction(kBreakSignals[i], &savedActions[i], nullptr);
  }
  handlerInstalled = false;
}

void AdviseHugePages(void* block, std::size_t bytes) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  // With 4096-byte pages, a block at 0x1010 of 0x5000 bytes gives first 0x2000 and last 0x6000:
  // only whole pages inside the block are advised.
  const std::uintptr_t last = (begin + bytes) & ~(page - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

bool UniqueFd::Close() {
  if (fd_ < 0) return true;
  // Released before closing, so the owner is empty even when close fails.
  const int fd = Release();
  return ::close(fd) == 0;
}

void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(Release());
}

CreateResult CreateExclusive(const char* path, UniqueFd* out) {
  int fd;
  do {
    // O_CREAT with O_EXCL fails on any existing entry, symbolic links included, without following
    // them.
    fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == EEXIST ? CreateResult::kExists : CreateResult::kFailed;
  *out = UniqueFd(fd);
  return CreateResult::kCreated;
}

bool CreateOutputFile(const char* path, UniqueFd* out) {
  if (PathExists(path)) {
    std::printf("\nError: output file %s already exists\n\n", path);
    return false;
  }
  // Something created after the existence check surfaces here as kExists and gets the same
  // message.
  switch (CreateExclusive(path, out)) {
    case CreateResult::kCreated:
      return true;
    case CreateResult::kExists:
      std::printf("\nError: output file %s already exists\n\n", path);
      return false;
    case CreateResult::kFailed:
      break;
  }
  std::printf("\nError: cannot open output file %s\n\n", path);
  return false;
}

OpenResult OpenForReading(const char* path, UniqueFd* out) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return OpenResult::kFailed;
  // Owned at once, so the fstat and directory failures close the descriptor.
  UniqueFd owned(fd);
  struct stat attributes;
  if (::fstat(fd, &attributes) != 0 || S_ISDIR(attributes.st_mode)) return OpenResult::kFailed;
  *out = std::move(owned);
  return OpenResult::kOpened;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, next, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A zero-byte write would otherwise loop forever.
    if (written == 0) return false;
    next += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace quarvel
