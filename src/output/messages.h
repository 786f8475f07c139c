// The program's messages that more than one place prints, each written once
// here. All go to standard output through the platform layer.
#pragma once

#include <string_view>

namespace quarvel {

void PrintNoMemory();
void PrintInputMissing(const char* path);
void PrintCannotOpenInput(const char* path);
void PrintCannotReadInput(const char* path);
void PrintOutputExists(const char* path);
void PrintCannotOpenOutput(const char* path);
// afterProgress: the image's progress line ends in a carriage return, so
// its failure starts on a line of its own.
void PrintCannotWrite(const char* path, bool afterProgress);
// A file that should go, as a path or as a folder (up to its last
// separator) and a name in it.
void PrintCannotDelete(std::string_view folder, std::string_view name = {});
// A hidden file that a killed run left, removed by this one.
void PrintRemovedLeftFile(std::string_view folder, std::string_view name);

}  // namespace quarvel
