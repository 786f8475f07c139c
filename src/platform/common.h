// Inside the platform layer only: the few calls that each system's file
// (platform_posix.cpp, platform_win32.cpp) provides for the code that
// common.cpp shares between them, and that shared code, which the system
// files call in turn.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace quarvel {

// --- Provided by each system.

// The characters after which a path's last name begins.
extern const std::string_view kPathSeparators;

// One write of up to size bytes: the count written, -1 on a failure. An
// interrupted write is resumed, never taken for a failure.
std::ptrdiff_t WriteSome(int fd, const void* data, std::size_t size);

// Creates path for writing, only when nothing has that name yet: kExists
// when something has.
CreateResult CreateNewFile(const char* path, UniqueFd* out);

// --- Shared, in common.cpp.

// How many hidden names a pending file may try for path, together with the
// names that try out how it can be published.
constexpr unsigned kHiddenNameAttempts = 64;

// The hidden names of path: ".NAME.XXXXXXXX", the last name of path (cut
// to leave room in a name of 255 bytes) and eight characters of these.
constexpr std::string_view kHiddenSuffixDigits = "0123456789abcdefghijklmnopqrstuv";
constexpr std::size_t kHiddenSuffixLength = 8;

// Where path's hidden names lie: its folder, as path gives it (up to and
// with its last separator, empty for the current folder), and the name they
// are made of. Both are parts of path.
struct HiddenNameParts {
  std::string_view folder;
  std::string_view name;
};
HiddenNameParts HiddenNamePartsOf(const char* path);

// A hidden name in path's folder for a file that will become path: the
// same folder, so that a link or a rename can give it the final name. The
// attempt number makes each try a new name.
std::string HiddenNameFor(const char* path, unsigned attempt);

// Whether entry, a name in the folder, is one that HiddenNameFor makes for
// an output whose name is name (as HiddenNamePartsOf gives it), and nothing
// looser.
bool IsHiddenNameFor(std::string_view entry, std::string_view name);

// Creates a file under a hidden name for path, trying a new name while they
// are taken, from attempt *attempt up to kHiddenNameAttempts: kExists when
// every one was. *attempt is left past the last one tried, *name holds it.
CreateResult CreateUnderHiddenName(const char* path, unsigned* attempt, std::string* name, UniqueFd* out);

// The text of a small file, whole up to 64 KiB; "" when it cannot be opened.
std::string SmallFileText(const std::string& path);

}  // namespace quarvel
