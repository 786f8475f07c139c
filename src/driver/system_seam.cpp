/*
 * Plain system calls behind the seam: calloc for zeroed blocks, unlink for deletion.
 */
#include <cstdlib>
#include <unistd.h>

#include "driver/platform.h"

namespace quarvel {

void* AllocateZeroed(std::size_t bytes) { return std::calloc(1, bytes); }

bool ForceDelete(const char* path) { return ::unlink(path) == 0; }

}  // namespace quarvel
