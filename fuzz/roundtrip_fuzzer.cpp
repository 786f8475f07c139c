// A whole create run in-process over small value files, then the image read
// back without the product's decoder. The run must accept exactly the inputs
// within the limits; an accepted run must write a well-formed image of n x
// height pixels whose every column holds the first trace; with /E the stream
// must carry the count and every value bit for bit, and /X must give them back
// as text; /C and /D images must store nothing. The same run with a PNG
// named must give the same pixels (read by the tests' own PNG decoder) and
// the same /X text.
//
// Input: byte 0 chooses the mode (bits 0-1: /E, /E, /C, /D), one or two
// files (bit 2) and how the values are made (bits 3-4: raw doubles, 16-bit
// integers divided by 8, text, text); bytes 1 and 2 the height (2..300); the
// rest the values. Binary values are written with "%.17g" and split between
// the two files (the first gets the odd one out); text goes to the files as
// it stands, split at the first NUL byte and cut to 1 KiB per file.
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "extract/extract.h"
#include "fuzz_support.h"
#include "support/png_decoder.h"

using namespace quarvel_fuzz;

namespace {

constexpr std::size_t kHeaderBytes = 3;
constexpr std::size_t kMaxBinaryValues = 300;
constexpr std::size_t kMaxTextBytes = 1024;

struct ValueFile {
  std::string text;
  // The doubles the file holds, when every blank-separated word of it is a
  // whole number as strtod reads it; unknown otherwise.
  bool known = false;
  std::vector<double> values;
};

ValueFile FromText(std::string text) {
  ValueFile file;
  file.text = std::move(text);
  std::string words = file.text;
  if (!words.empty() && words.back() == '\x1a') words.pop_back();  // the old end-of-file mark
  file.known = true;
  std::size_t i = 0;
  while (i < words.size()) {
    if (std::isspace(static_cast<unsigned char>(words[i]))) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < words.size() && !std::isspace(static_cast<unsigned char>(words[end]))) ++end;
    const std::string word = words.substr(i, end - i);
    char* stop = nullptr;
    const double value = std::strtod(word.c_str(), &stop);
    if (stop != word.c_str() + word.size()) {
      file.known = false;
      file.values.clear();
      return file;
    }
    file.values.push_back(value);
    i = end;
  }
  return file;
}

ValueFile FromValues(const std::vector<double>& values) {
  ValueFile file;
  file.known = true;
  file.values = values;
  char line[64];
  for (double value : values) {
    std::snprintf(line, sizeof line, "%.17g\n", value);
    file.text += line;
  }
  return file;
}

// The binary payload as values, each of `unit` bytes.
std::vector<double> Decode(const std::uint8_t* data, std::size_t size, std::size_t unit) {
  std::vector<double> values;
  for (std::size_t i = 0; i + unit <= size && values.size() < kMaxBinaryValues * 2; i += unit) {
    if (unit == 8) {
      double value;
      std::memcpy(&value, data + i, 8);
      values.push_back(value);
    } else {
      const auto number = static_cast<std::int16_t>(data[i] | data[i + 1] << 8);
      values.push_back(number / 8.0);
    }
  }
  return values;
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Whether the program must accept the files, when all their values are known.
bool MustAccept(const ValueFile& file1, const ValueFile* file2, int height, unsigned stored) {
  const std::uint64_t n = file1.values.size();
  if (n < 2 || n * static_cast<std::uint64_t>(height) < 64u * (stored * n + 1)) return false;
  if (file2 != nullptr && file2->values.size() != n) return false;
  double high = file1.values[0];
  double low = high;
  for (const ValueFile* file : {&file1, file2}) {
    if (file == nullptr) continue;
    for (double value : file->values) {
      if (!std::isfinite(value)) return false;
      if (value > high) high = value;
      if (value < low) low = value;
    }
  }
  return high != low && std::isfinite(high - low);
}

void CheckImage(const std::string& imagePath, char mode, int height, const ValueFile& file1,
                const ValueFile* file2) {
  const std::string image = ReadAll(imagePath);
  const int width = HeaderWidth(image);
  FUZZ_CHECK(width >= 2, "header refused\n");
  FUZZ_CHECK((static_cast<std::uint8_t>(image[14]) | static_cast<std::uint8_t>(image[15]) << 8) == height);
  if (file1.known) FUZZ_CHECK(static_cast<std::size_t>(width) == file1.values.size());

  std::vector<std::uint8_t> pixels;
  FUZZ_CHECK(ExpandImage(image, &pixels), "packets break the format\n");
  const std::size_t n = static_cast<std::size_t>(width);
  FUZZ_CHECK(pixels.size() == n * static_cast<std::size_t>(height), "%zu pixels for %zux%d\n", pixels.size(), n,
             height);
  for (std::size_t x = 0; x < n; ++x) {
    bool traced = false;
    for (int y = 0; y < height && !traced; ++y) traced = pixels[static_cast<std::size_t>(y) * n + x] <= 1;
    FUZZ_CHECK(traced, "column %zu holds no point of the first series\n", x + 1);
  }

  const unsigned stored = mode == 'E' ? (file2 != nullptr ? 2 : 1) : 0;
  const std::size_t streamPixels = stored == 0 ? 0 : 64 * (1 + stored * n);
  for (std::size_t p = 0; p < pixels.size(); ++p) {
    const std::uint8_t shade = pixels[p];
    const bool plain = shade == 0 || shade == 255 || (shade == 127 && file2 != nullptr);
    const bool bit = shade == 1 || shade == 254 || (shade == 128 && file2 != nullptr);
    FUZZ_CHECK(plain || (bit && p < streamPixels), "pixel %zu has shade %u\n", p, shade);
  }

  const std::string textPath = FreshPath(".txt");
  const int extracted = quarvel::ExtractValues(imagePath.c_str(), textPath.c_str());
  const std::string text = ReadAll(textPath);
  Remove(textPath);
  if (stored == 0) {
    FUZZ_CHECK(extracted == 1, "/X accepted an image without values\n");
    return;
  }
  FUZZ_CHECK(extracted == 0, "/X refused an /E image\n");

  StreamReader reader(image);
  double count = -1.0;
  FUZZ_CHECK(reader.NextDouble(&count) && count == stored, "stored count %.17g\n", count);
  std::vector<double> decoded[2];
  for (unsigned s = 0; s < stored; ++s) {
    const ValueFile& file = s == 0 ? file1 : *file2;
    decoded[s].resize(n);
    for (std::size_t x = 0; x < n; ++x) {
      FUZZ_CHECK(reader.NextDouble(&decoded[s][x]), "stream ends in series %u at %zu\n", s + 1, x + 1);
      if (file.known) {
        FUZZ_CHECK(SameBits(decoded[s][x], file.values[x]), "series %u value %zu: %.17g stored as %.17g\n", s + 1,
                   x + 1, file.values[x], decoded[s][x]);
      }
    }
  }
  std::string expected;
  char line[1024];
  for (std::size_t x = 0; x < n; ++x) {
    if (stored == 1) {
      std::snprintf(line, sizeof line, "%lf\n", decoded[0][x]);
    } else {
      std::snprintf(line, sizeof line, "%lf %lf\n", decoded[0][x], decoded[1][x]);
    }
    expected += line;
  }
  FUZZ_CHECK(text == expected, "/X wrote %zu bytes, expected %zu\n", text.size(), expected.size());
}

// The PNG read by the tests' own decoder holds the TGA's pixels, and /X
// gives for it what it gives for the TGA.
void CheckPng(const std::string& tgaPath, const std::string& pngPath) {
  const std::string tga = ReadAll(tgaPath);
  const std::string png = ReadAll(pngPath);
  const quarvel_test::DecodedPng decoded = quarvel_test::DecodePng(std::vector<std::uint8_t>(png.begin(), png.end()));
  FUZZ_CHECK(decoded.error.empty(), "PNG: %s\n", decoded.error.c_str());
  std::vector<std::uint8_t> pixels;
  FUZZ_CHECK(ExpandImage(tga, &pixels));
  FUZZ_CHECK(decoded.pixels == pixels, "the PNG's pixels differ from the TGA's\n");

  const std::string tgaText = FreshPath(".txt");
  const std::string pngText = FreshPath(".txt");
  const int fromTga = quarvel::ExtractValues(tgaPath.c_str(), tgaText.c_str());
  const int fromPng = quarvel::ExtractValues(pngPath.c_str(), pngText.c_str());
  FUZZ_CHECK(fromPng == fromTga, "/X status %d for the PNG, %d for the TGA\n", fromPng, fromTga);
  FUZZ_CHECK(ReadAll(pngText) == ReadAll(tgaText), "/X text of the PNG differs from the TGA's\n");
  Remove(tgaText);
  Remove(pngText);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InitFuzzProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeaderBytes) return -1;
  const char mode = "EECD"[data[0] & 3];
  const bool twoFiles = (data[0] & 4) != 0;
  const unsigned making = (data[0] >> 3) & 3;
  const int height = 2 + (data[1] | data[2] << 8) % 299;
  const std::uint8_t* payload = data + kHeaderBytes;
  const std::size_t length = size - kHeaderBytes;

  ValueFile file1;
  ValueFile file2;
  if (making < 2) {
    const std::vector<double> values = Decode(payload, length, making == 0 ? 8 : 2);
    const std::size_t first = twoFiles ? (values.size() + 1) / 2 : values.size();
    const std::size_t cap1 = std::min(first, kMaxBinaryValues);
    const std::size_t cap2 = std::min(values.size() - first, kMaxBinaryValues);
    file1 = FromValues(std::vector<double>(values.begin(), values.begin() + cap1));
    file2 = FromValues(std::vector<double>(values.begin() + first, values.begin() + first + cap2));
  } else {
    const char* text = reinterpret_cast<const char*>(payload);
    const char* separator = twoFiles ? static_cast<const char*>(std::memchr(text, '\0', length)) : nullptr;
    const std::size_t length1 = separator != nullptr ? static_cast<std::size_t>(separator - text) : length;
    file1 = FromText(std::string(text, std::min(length1, kMaxTextBytes)));
    if (separator != nullptr) {
      file2 = FromText(std::string(separator + 1, std::min(length - length1 - 1, kMaxTextBytes)));
    } else {
      file2 = FromText("");
    }
  }

  const std::string imagePath = FreshPath(".tga");
  const std::string path1 = FreshPath(".txt");
  const std::string path2 = FreshPath(".txt");
  WriteText(path1, file1.text);
  if (twoFiles) WriteText(path2, file2.text);
  const std::string heightText = std::to_string(height);
  const char switchText[3] = {'/', mode, '\0'};
  const char* argv[] = {"quarvel", switchText, imagePath.c_str(), heightText.c_str(), path1.c_str(), path2.c_str(),
                        nullptr};
  const int argc = twoFiles ? 6 : 5;
  argv[argc] = nullptr;

  const int status = quarvel::RunQuarvel(argc, argv);

  const bool made = Exists(imagePath);
  FUZZ_CHECK(status == 0 || status == 1, "status %d\n", status);
  FUZZ_CHECK(made == (status == 0), "status %d, image %s\n", status, made ? "made" : "absent");
  if (file1.known && (!twoFiles || file2.known)) {
    const unsigned stored = mode == 'E' ? (twoFiles ? 2 : 1) : 0;
    const bool accept = MustAccept(file1, twoFiles ? &file2 : nullptr, height, stored);
    FUZZ_CHECK(accept == (status == 0), "status %d for %zu and %zu values at height %d\n", status,
               file1.values.size(), file2.values.size(), height);
  }
  if (made) CheckImage(imagePath, mode, height, file1, twoFiles ? &file2 : nullptr);

  // The same run with a PNG named: the same answer, the TGA's pixels, and
  // /X of it as of the TGA.
  const std::string pngPath = FreshPath(".png");
  argv[2] = pngPath.c_str();
  const int pngStatus = quarvel::RunQuarvel(argc, argv);
  FUZZ_CHECK(pngStatus == status, "status %d for the PNG, %d for the TGA\n", pngStatus, status);
  FUZZ_CHECK(Exists(pngPath) == made);
  if (made) CheckPng(imagePath, pngPath);
  Remove(pngPath);

  Remove(imagePath);
  Remove(path1);
  Remove(path2);
  return 0;
}
