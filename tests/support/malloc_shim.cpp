// Loaded with LD_PRELOAD into the program, as a test's child only: the C
// library's allocation calls as every part of the process makes them, the
// C++ library's and the system's included.
//   QUARVEL_FAIL_MALLOC=N        the Nth call of malloc, calloc or realloc of
//                                the process (counted from its start, on
//                                whatever thread) returns null
//   QUARVEL_COUNT_MALLOC=FILE    the number of those calls is written to FILE
//                                at the end of the process
// It needs glibc (its __libc_ names reach the allocator underneath) and a
// program linked to the shared C library, and it cannot sit under a
// sanitizer, which replaces the allocator itself.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);
extern "C" void* __libc_realloc(void* block, std::size_t size);

namespace {

std::atomic<long> calls{0};

bool FailThisOne() {
  static const long failAt = [] {
    const char* text = std::getenv("QUARVEL_FAIL_MALLOC");
    return text != nullptr ? std::strtol(text, nullptr, 10) : 0L;
  }();
  if (calls.fetch_add(1) + 1 != failAt) return false;
  errno = ENOMEM;
  return true;
}

// Read before the report's own fopen adds to it.
__attribute__((destructor)) void ReportCount() {
  const long count = calls.load();
  const char* path = std::getenv("QUARVEL_COUNT_MALLOC");
  if (path == nullptr) return;
  if (std::FILE* file = std::fopen(path, "w")) {
    std::fprintf(file, "%ld\n", count);
    std::fclose(file);
  }
}

}  // namespace

extern "C" void* malloc(std::size_t size) { return FailThisOne() ? nullptr : __libc_malloc(size); }

extern "C" void* calloc(std::size_t count, std::size_t size) {
  return FailThisOne() ? nullptr : __libc_calloc(count, size);
}

extern "C" void* realloc(void* block, std::size_t size) {
  return FailThisOne() ? nullptr : __libc_realloc(block, size);
}
