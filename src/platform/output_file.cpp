// The one way the program creates its output files (the image, the text of an
// extract run), and the messages for the two ways that can be refused. It
// builds on the platform calls only, so it is the same on every platform.
#include <cstdio>

#include "platform/platform.h"

namespace quarvel {

bool CreateOutputFile(const char* path, UniqueFd* out) {
  switch (CreateNewFile(path, out)) {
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

}  // namespace quarvel
