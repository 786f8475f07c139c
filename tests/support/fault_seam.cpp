// The system seam of the fault-injection build of the program:
//   QUARVEL_FAIL_ALLOCATION=N   the Nth zero-filled allocation of the run fails
//   QUARVEL_COUNT_ALLOCATIONS=FILE  the number of zero-filled allocations the
//                               run asked for is written to FILE at its end
//   QUARVEL_FAIL_DELETE=1       unlink() and unlinkat() fail with EACCES
//   QUARVEL_HOLD_DELETE=FIFO    unlink() and unlinkat() first wait for a byte
//                               from that FIFO, so a test can act meanwhile
//   QUARVEL_GRANT_EVERY_LOCK=1  fcntl() grants every lock request without
//                               locking, as some network and FUSE file
//                               systems answer
//   QUARVEL_REFUSE_UNNAMED=1    open() refuses O_TMPFILE (EOPNOTSUPP), as an
//                               old kernel or a file system without it does
//   QUARVEL_REFUSE_LINK=1       link() fails with EPERM, as on a file system
//                               without hard links
//   QUARVEL_REFUSE_RENAME=1     renameat2() fails with EINVAL, as where the
//                               no-replace rename is unknown
//   QUARVEL_FAIL_READ_AFTER=N   reads of files fail with EIO once N bytes have
//                               been read
//   QUARVEL_FAIL_CLOSE=1        closing a file descriptor reports EIO (as a
//                               full network disk may), after really closing it
//   QUARVEL_FAIL_WRITE=N        the Nth write() to a file (counted from 1, on
//                               whatever thread) fails with EIO; the writes
//                               before and after it succeed
//   QUARVEL_HOLD_WRITE=FIFO     the write() named by QUARVEL_HOLD_WRITE_AT=N
//                               (default 2) first waits for a byte from that
//                               FIFO, so that the writes behind it queue up
// Standard input, output and error are never failed. The binary is linked
// with --wrap for read, write, close, open64, link, renameat2, unlink,
// unlinkat and fcntl64, so the program's own calls of them land here.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "platform/platform.h"

extern "C" ssize_t __real_read(int fd, void* buffer, std::size_t size);
extern "C" int __real_close(int fd);
extern "C" ssize_t __real_write(int fd, const void* data, std::size_t size);
extern "C" int __real_open64(const char* path, int flags, ...);
extern "C" int __real_link(const char* from, const char* to);
extern "C" int __real_renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags);
extern "C" int __real_unlink(const char* path);
extern "C" int __real_unlinkat(int folder, const char* path, int flags);
extern "C" int __real_fcntl64(int fd, int command, ...);

namespace {

long EnvNumber(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::strtol(text, nullptr, 10) : fallback;
}

}  // namespace

extern "C" ssize_t __wrap_read(int fd, void* buffer, std::size_t size) {
  static const long failAfter = EnvNumber("QUARVEL_FAIL_READ_AFTER", -1);
  static long delivered = 0;
  if (failAfter < 0 || fd <= 2) return __real_read(fd, buffer, size);
  if (delivered >= failAfter) {
    errno = EIO;
    return -1;
  }
  const auto left = static_cast<std::size_t>(failAfter - delivered);
  const ssize_t got = __real_read(fd, buffer, size < left ? size : left);
  if (got > 0) delivered += got;
  return got;
}

namespace {

// Waits until a byte arrives on the FIFO, or its writer closes it.
void WaitForByte(const char* fifo) {
  const int fd = ::open(fifo, O_RDONLY | O_CLOEXEC);
  char byte;
  while (fd >= 0 && __real_read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
  if (fd >= 0) __real_close(fd);
}

}  // namespace

extern "C" ssize_t __wrap_write(int fd, const void* data, std::size_t size) {
  static const long failAt = EnvNumber("QUARVEL_FAIL_WRITE", 0);
  static const char* const hold = std::getenv("QUARVEL_HOLD_WRITE");
  static const long holdAt = EnvNumber("QUARVEL_HOLD_WRITE_AT", 2);
  static std::atomic<long> writes{0};
  if (fd <= 2) return __real_write(fd, data, size);
  const long number = writes.fetch_add(1) + 1;
  if (hold != nullptr && number == holdAt) WaitForByte(hold);
  if (number == failAt) {
    errno = EIO;
    return -1;
  }
  return __real_write(fd, data, size);
}

extern "C" int __wrap_close(int fd) {
  static const long failClose = EnvNumber("QUARVEL_FAIL_CLOSE", 0);
  const int result = __real_close(fd);
  if (failClose == 0 || fd <= 2 || result != 0) return result;
  errno = EIO;
  return -1;
}

extern "C" int __wrap_open64(const char* path, int flags, ...) {
  static const bool refuseUnnamed = EnvNumber("QUARVEL_REFUSE_UNNAMED", 0) != 0;
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, int));
    va_end(arguments);
  }
  if (refuseUnnamed && (flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return __real_open64(path, flags, mode);
}

extern "C" int __wrap_link(const char* from, const char* to) {
  if (EnvNumber("QUARVEL_REFUSE_LINK", 0) != 0) {
    errno = EPERM;
    return -1;
  }
  return __real_link(from, to);
}

extern "C" int __wrap_renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  if (EnvNumber("QUARVEL_REFUSE_RENAME", 0) != 0) {
    errno = EINVAL;
    return -1;
  }
  return __real_renameat2(fromDir, from, toDir, to, flags);
}

namespace {

// Held or refused as QUARVEL_HOLD_DELETE and QUARVEL_FAIL_DELETE say.
bool DeleteRefused() {
  if (const char* hold = std::getenv("QUARVEL_HOLD_DELETE")) WaitForByte(hold);
  if (EnvNumber("QUARVEL_FAIL_DELETE", 0) == 0) return false;
  errno = EACCES;
  return true;
}

}  // namespace

extern "C" int __wrap_unlink(const char* path) { return DeleteRefused() ? -1 : __real_unlink(path); }

extern "C" int __wrap_unlinkat(int folder, const char* path, int flags) {
  return DeleteRefused() ? -1 : __real_unlinkat(folder, path, flags);
}

extern "C" int __wrap_fcntl64(int fd, int command, ...) {
  // The C library passes on its third argument the same way, whatever the
  // command: as a pointer-sized word, unused by the commands that take none.
  va_list arguments;
  va_start(arguments, command);
  void* const argument = va_arg(arguments, void*);
  va_end(arguments);
  const bool setsLock = command == F_SETLK || command == F_SETLKW || command == F_OFD_SETLK || command == F_OFD_SETLKW;
  if (setsLock && EnvNumber("QUARVEL_GRANT_EVERY_LOCK", 0) != 0) return 0;
  return __real_fcntl64(fd, command, argument);
}

namespace quarvel {

namespace {

// Counted on whatever thread asks.
std::atomic<long> allocations{0};

struct AllocationCount {
  ~AllocationCount() {
    const char* path = std::getenv("QUARVEL_COUNT_ALLOCATIONS");
    if (path == nullptr) return;
    if (std::FILE* file = std::fopen(path, "w")) {
      std::fprintf(file, "%ld\n", allocations.load());
      std::fclose(file);
    }
  }
} allocationCount;

}  // namespace

void* AllocateZeroed(std::size_t bytes) {
  static const long failAt = EnvNumber("QUARVEL_FAIL_ALLOCATION", 0);
  if (allocations.fetch_add(1) + 1 == failAt) return nullptr;
  return std::calloc(1, bytes);
}

}  // namespace quarvel
