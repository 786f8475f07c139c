/*
 * Builds each shared message from separate pieces passed to the platform layer's Print, so a path,
 * or a folder and a name, goes out as given without being joined first. Each error opens and
 * closes with a blank line, setting it apart from the output around it.
 */
#include "output/messages.h"

#include "platform/platform.h"

namespace quarvel {

void PrintNoMemory() { Print("\nError: cannot allocate enough memory\n\n"); }

void PrintInputMissing(const char* path) { Print("\nError: input file ", path, " doesn't exist\n\n"); }

void PrintCannotOpenInput(const char* path) { Print("\nError: cannot open input file ", path, "\n\n"); }

void PrintCannotReadInput(const char* path) { Print("\nError: cannot read input file ", path, "\n\n"); }

void PrintOutputExists(const char* path) { Print("\nError: output file ", path, " already exists\n\n"); }

void PrintCannotOpenOutput(const char* path) { Print("\nError: cannot open output file ", path, "\n\n"); }

void PrintCannotWrite(const char* path, bool afterProgress) {
  // After a progress line the cursor still stands on that line, so one newline ends it and the
  // second leaves the same blank line that other errors begin with.
  Print(afterProgress ? "\n\n" : "\n", "Error: cannot write to file ", path, "\n\n");
}

void PrintCannotDelete(std::string_view folder, std::string_view name) {
  // With name left empty (its default), folder carries the whole path.
  Print("\nError: cannot delete file ", folder, name, "\n\n");
}

void PrintRemovedLeftFile(std::string_view folder, std::string_view name) {
  Print("\nRemoved a file left by an interrupted run: ", folder, name, "\n");
}

}  // namespace quarvel
