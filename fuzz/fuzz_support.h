// What the harnesses share: a scratch folder per fuzzing process, files made
// from the input, and a way to report a broken expectation as a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace quarvel_fuzz {

// Sends the program's messages to /dev/null (libFuzzer reports on stderr) and
// creates this process's scratch folder, removed again at exit. Call from
// LLVMFuzzerInitialize.
void InitFuzzProcess();

// A path in the scratch folder that no earlier call has returned.
std::string FreshPath(const char* suffix);

void WriteBytes(const std::string& path, const void* data, std::size_t size);
inline void WriteText(const std::string& path, const std::string& text) {
  WriteBytes(path, text.data(), text.size());
}
// The whole file; an absent file reads as empty with *exists false.
std::string ReadAll(const std::string& path, bool* exists = nullptr);
bool Exists(const std::string& path);
void Remove(const std::string& path);

// Prints the broken expectation and aborts, which libFuzzer reports as a
// crash with the input saved.
[[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// --- The graph image, read without the product's own decoder.

// The width when the first 18 bytes form an acceptable header, else -1.
int HeaderWidth(const std::string& image);

// The value stream of an image, double by double, straight from its packets:
// pixel j of a double carries bit 8 * (7 - j / 8) + j % 8 of its pattern, and
// shades 1, 128 and 254 carry a 1.
class StreamReader {
 public:
  explicit StreamReader(const std::string& image) : image_(image) {}
  // False when the packets end or break the format before 64 more pixels.
  bool NextDouble(double* value);

 private:
  bool NextPixel(std::uint8_t* shade);
  const std::string& image_;
  std::size_t next_ = 18;
  unsigned left_ = 0;
  std::uint8_t shade_ = 0;
};

// Every pixel of the image's packets, in order. False when a packet is not a
// run-length packet, a pixel byte is not one of the six shades, the data ends
// inside a packet, or two neighbouring packets share a shade although the
// first is shorter than 128 pixels (the writer never splits a run early).
bool ExpandImage(const std::string& image, std::vector<std::uint8_t>* pixels);

// FUZZ_CHECK(condition) or FUZZ_CHECK(condition, "format", args...).
#define FUZZ_CHECK(condition, ...)                                   \
  do {                                                               \
    if (!(condition)) {                                              \
      std::fprintf(stderr, "check failed: %s\n", #condition);        \
      quarvel_fuzz::Fail("\n" __VA_ARGS__);                          \
    }                                                                \
  } while (0)

}  // namespace quarvel_fuzz
