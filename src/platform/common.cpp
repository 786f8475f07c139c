// The parts of the platform layer that are the same on every platform, built
// on the calls that differ: messages put together from their pieces, and the
// one way the program creates its output files (the image, the text of an
// extract run) with the messages for the two ways that can be refused.
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace quarvel {

void PrintParts(const std::string_view* parts, std::size_t count) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += parts[i].size();
  // Progress lines and most messages fit on the stack; only a message with a
  // long path needs the heap.
  char local[512];
  std::string large;
  char* text = local;
  if (total > sizeof local) {
    large.resize(total);
    text = large.data();
  }
  std::size_t used = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (parts[i].empty()) continue;
    std::memcpy(text + used, parts[i].data(), parts[i].size());
    used += parts[i].size();
  }
  WriteConsoleText(std::string_view(text, used));
}

bool CreateOutputFile(const char* path, UniqueFd* out) {
  switch (CreateNewFile(path, out)) {
    case CreateResult::kCreated:
      return true;
    case CreateResult::kExists:
      Print("\nError: output file ", path, " already exists\n\n");
      return false;
    case CreateResult::kFailed:
      break;
  }
  Print("\nError: cannot open output file ", path, "\n\n");
  return false;
}

}  // namespace quarvel
