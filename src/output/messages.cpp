#include "output/messages.h"

#include "platform/platform.h"

namespace quarvel {

void PrintOutputExists(const char* path) { Print("\nError: output file ", path, " already exists\n\n"); }

void PrintCannotOpenOutput(const char* path) { Print("\nError: cannot open output file ", path, "\n\n"); }

void PrintCannotWrite(const char* path, bool afterProgress) {
  Print(afterProgress ? "\n\n" : "\n", "Error: cannot write to file ", path, "\n\n");
}

void PrintCannotDelete(const char* path) { Print("\nError: cannot delete file ", path, "\n\n"); }

}  // namespace quarvel
