// The parts of the platform layer that are the same on every platform, built
// on the calls that differ (common.h): console text put together from its
// pieces, the hidden names of files that are not yet whole, writing all of a
// buffer and reading a small file whole.
#include "platform/common.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

namespace quarvel {

// --- Console text.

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

// --- Files that are given their name only when they are whole.

HiddenNameParts HiddenNamePartsOf(const char* path) {
  const std::string_view whole(path);
  const std::size_t nameStart = whole.find_last_of(kPathSeparators) + 1;  // 0 without a folder
  std::string_view name = whole.substr(nameStart);
  // Room for the dot and the suffix within the usual limit of 255 bytes a
  // name, cut between whole UTF-8 characters.
  constexpr std::size_t kNameKept = 200;
  if (name.size() > kNameKept) {
    std::size_t cut = kNameKept;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name = name.substr(0, cut);
  }
  return {whole.substr(0, nameStart), name};
}

std::string HiddenNameFor(const char* path, unsigned attempt) {
  const HiddenNameParts parts = HiddenNamePartsOf(path);
  // Different for each attempt, each run and each process: the clock, where
  // this process's stack lies, and the attempt, mixed (splitmix64).
  const int local = 0;
  std::uint64_t mixed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                        (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&local)) << 16) ^
                        (std::uint64_t{attempt} * 0x9E3779B97F4A7C15u);
  mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9u;
  mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBu;
  mixed ^= mixed >> 31;
  char suffix[kHiddenSuffixLength];
  for (char& c : suffix) {
    c = kHiddenSuffixDigits[mixed % kHiddenSuffixDigits.size()];
    mixed /= kHiddenSuffixDigits.size();
  }
  std::string hidden(parts.folder);
  hidden += '.';
  hidden += parts.name;
  hidden += '.';
  hidden.append(suffix, sizeof suffix);
  return hidden;
}

bool IsHiddenNameFor(std::string_view entry, std::string_view name) {
  if (entry.size() != name.size() + 2 + kHiddenSuffixLength || entry[0] != '.' ||
      entry.substr(1, name.size()) != name || entry[name.size() + 1] != '.') {
    return false;
  }
  return entry.substr(name.size() + 2).find_first_not_of(kHiddenSuffixDigits) == std::string_view::npos;
}

CreateResult CreateUnderHiddenName(const char* path, unsigned* attempt, std::string* name, UniqueFd* out) {
  CreateResult created = CreateResult::kExists;
  for (; *attempt < kHiddenNameAttempts && created == CreateResult::kExists; ++*attempt) {
    *name = HiddenNameFor(path, *attempt);
    created = CreateNewFile(name->c_str(), out);
  }
  return created;
}

PendingFile::~PendingFile() {
  if (open_) DiscardPendingFile(this);
}

// --- Reading and writing files.

bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const std::ptrdiff_t written = WriteSome(fd, next, size);
    if (written <= 0) return false;
    next += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

std::string SmallFileText(const std::string& path) {
  std::string text;
  UniqueFd file;
  if (!OpenForReading(path.c_str(), &file)) return text;
  char chunk[512];
  std::ptrdiff_t got;
  // Only a count above 0 is text: at the end of the file and on a failure
  // alike the reading stops (ReadSome itself goes on after an interruption).
  while (text.size() < 65536 && (got = ReadSome(file.get(), chunk, sizeof chunk)) > 0) {
    text.append(chunk, static_cast<std::size_t>(got));
  }
  return text;
}

}  // namespace quarvel
