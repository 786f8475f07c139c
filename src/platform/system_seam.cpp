// The plain system seam of the product binary; tests link one that fails on
// demand instead.
#include <cstdlib>

#include "platform/platform.h"

namespace quarvel {

void* AllocateZeroed(std::size_t bytes) { return std::calloc(1, bytes); }

}  // namespace quarvel
