// The entry function: run mode, argument and path checks, usage text, exit
// status.
#pragma once

namespace quarvel {

// Returns the exit status: 0 for success and for a run ended by the break
// key, 1 for every error.
int RunQuarvel(int argc, const char* const* argv);

void PrintUsage();

// The C library's decimal conversion of text to int (leading white space, one
// sign, digits up to the first non-digit, 0 without digits), except that text
// beyond the range of int saturates instead of being undefined.
int ParseHeight(const char* text);

}  // namespace quarvel
