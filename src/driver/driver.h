// The entry function: run mode, argument and path checks, usage text, exit
// status.
#pragma once

namespace quarvel {

// Returns the exit status: 0 for success and for a run ended by the break
// key, 1 for every error.
int RunQuarvel(int argc, const char* const* argv);

}  // namespace quarvel
