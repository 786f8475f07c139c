// The program's messages that more than one place prints, each written once
// here. All go to standard output through the platform layer.
#pragma once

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
void PrintCannotDelete(const char* path);

}  // namespace quarvel
