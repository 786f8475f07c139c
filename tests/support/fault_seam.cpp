// The system seam of the fault-injection build of the program:
//   QUARVEL_FAIL_ALLOCATION=N  the Nth zero-filled allocation of the run fails
//   QUARVEL_FAIL_DELETE=1      the forced deletion after a break fails
#include <cstdlib>
#include <unistd.h>

#include "driver/platform.h"

namespace quarvel {

namespace {

long EnvNumber(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::strtol(text, nullptr, 10) : 0;
}

}  // namespace

void* AllocateZeroed(std::size_t bytes) {
  static long allocations = 0;
  static const long failAt = EnvNumber("QUARVEL_FAIL_ALLOCATION");
  if (++allocations == failAt) return nullptr;
  return std::calloc(1, bytes);
}

bool ForceDelete(const char* path) {
  if (EnvNumber("QUARVEL_FAIL_DELETE") != 0) return false;
  return ::unlink(path) == 0;
}

}  // namespace quarvel
