// The /X run: reading the values stored in a graph image back into text.
#pragma once

namespace quarvel {

// Returns the exit status: 0 when the text file was written, 1 after an error
// (its one message printed).
int ExtractValues(const char* imagePath, const char* outputPath);

}  // namespace quarvel
