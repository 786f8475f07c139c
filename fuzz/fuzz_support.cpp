/*
 * Supplies the fuzz harnesses with a per-process scratch folder under TMPDIR (or /tmp), numbered
 * fresh paths in it, and file helpers that abort through Fail on error. It also provides a reader
 * of the graph image that works apart from the product's decoder. InitFuzzProcess must run first:
 * it sets the scratch path, which FreshPath checks, and registers the folder's removal at exit.
 * HeaderWidth checks the 18-byte header. StreamReader and ExpandImage then walk the two-byte
 * run-length packets that follow it.
 */
#include "fuzz_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarvel_fuzz {

namespace {

// An empty path means InitFuzzProcess has not run yet; both InitFuzzProcess and FreshPath test
// this.
std::string scratch;
// The counter only grows, so each FreshPath name is new within the process.
unsigned long long pathCounter = 0;

void RemoveScratch() {
  if (scratch.empty()) return;
  ::nftw(
      scratch.c_str(),
      [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

}  // namespace

void InitFuzzProcess() {
  // A repeated call returns here, so there is one folder and one atexit handler per process.
  if (!scratch.empty()) return;
  // The product prints its messages and progress on stdout; hundreds of
  // thousands of runs would bury libFuzzer's own lines.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) Fail("cannot redirect stdout\n");
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quarvel-fuzz-XXXXXX";
  // mkdtemp replaces the XXXXXX in the string in place, so pattern holds the real folder name
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp failed for %s\n", pattern.c_str());
  scratch = pattern;
  std::atexit(RemoveScratch);
}

std::string FreshPath(const char* suffix) {
  if (scratch.empty()) Fail("InitFuzzProcess was not called\n");
  return scratch + "/" + std::to_string(++pathCounter) + suffix;
}

void WriteBytes(const std::string& path, const void* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Fail("cannot create %s\n", path.c_str());
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, next, size);
    // A write can be partial, so the loop continues from where it stopped. A return of zero or
    // below aborts the run.
    if (written <= 0) Fail("cannot write %s\n", path.c_str());
    next += written;
    size -= static_cast<std::size_t>(written);
  }
  ::close(fd);
}

std::string ReadAll(const std::string& path, bool* exists) {
  std::string content;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // *exists only reports whether open succeeded.
  if (exists != nullptr) *exists = fd >= 0;
  if (fd < 0) return content;
  char chunk[65536];
  ssize_t got;
  while ((got = ::read(fd, chunk, sizeof chunk)) > 0) content.append(chunk, static_cast<std::size_t>(got));
  ::close(fd);
  return content;
}

bool Exists(const std::string& path) {
  struct stat attributes;
  return ::lstat(path.c_str(), &attributes) == 0;
}

void Remove(const std::string& path) { ::unlink(path.c_str()); }

namespace {

bool IsShade(std::uint8_t byte) {
  return byte == 0 || byte == 1 || byte == 127 || byte == 128 || byte == 254 || byte == 255;
}

}  // namespace

int HeaderWidth(const std::string& image) {
  if (image.size() < 18) return -1;
  const auto byte = [&image](unsigned i) { return static_cast<std::uint8_t>(image[i]); };
  for (unsigned i : {0u, 1u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u}) {
    if (byte(i) != 0) return -1;
  }
  // The TGA header must give image type 11 (run-length gray), 8 bits per pixel, and descriptor
  // 0x20 (top-left origin).
  if (byte(2) != 11 || byte(16) != 8 || byte(17) != 0x20) return -1;
  // The width is read little-endian from bytes 12 and 13: 0x2C, 0x01 gives 300.
  const int width = byte(12) | byte(13) << 8;
  return width >= 2 ? width : -1;
}

bool StreamReader::NextPixel(std::uint8_t* shade) {
  if (left_ == 0) {
    // A packet needs both its count byte and its pixel byte.
    if (next_ + 1 >= image_.size()) return false;
    const auto packet = static_cast<std::uint8_t>(image_[next_]);
    const auto pixel = static_cast<std::uint8_t>(image_[next_ + 1]);
    if (packet < 0x80 || !IsShade(pixel)) return false;
    next_ += 2;
    // The run length is the count byte minus 127: 0x80 gives 1 pixel, 0xFF gives 128.
    left_ = packet - 127u;
    shade_ = pixel;
  }
  --left_;
  *shade = shade_;
  return true;
}

bool StreamReader::NextDouble(double* value) {
  std::uint64_t pattern = 0;
  for (unsigned j = 0; j < 64; ++j) {
    std::uint8_t shade;
    if (!NextPixel(&shade)) return false;
    // Pixel 0 sets bit 56 and pixel 8 sets bit 48, so each group of eight pixels fills one byte,
    // from the highest byte down and low bit first.
    if (shade == 1 || shade == 128 || shade == 254) pattern |= std::uint64_t{1} << (8 * (7 - j / 8) + j % 8);
  }
  std::memcpy(value, &pattern, sizeof *value);
  return true;
}

bool ExpandImage(const std::string& image, std::vector<std::uint8_t>* pixels) {
  pixels->clear();
  // An odd number of bytes after the header means the data ends inside a packet.
  if (image.size() < 18 || (image.size() - 18) % 2 != 0) return false;
  int previousShade = -1;
  unsigned previousRun = 0;
  for (std::size_t i = 18; i < image.size(); i += 2) {
    const auto packet = static_cast<std::uint8_t>(image[i]);
    const auto shade = static_cast<std::uint8_t>(image[i + 1]);
    if (packet < 0x80 || !IsShade(shade)) return false;
    // The first packet never matches, because previousShade starts at -1.
    if (shade == previousShade && previousRun != 128) return false;
    previousShade = shade;
    previousRun = packet - 127u;
    pixels->insert(pixels->end(), previousRun, shade);
  }
  return true;
}

void Fail(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fflush(stderr);
  // abort() makes libFuzzer record a crash and keep the input.
  std::abort();
}

}  // namespace quarvel_fuzz
