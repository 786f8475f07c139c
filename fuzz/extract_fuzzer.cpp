// The whole /X run over arbitrary image bytes. Beyond memory errors and leaks
// it holds the run to an independent reading of the format: the run succeeds
// exactly when the header is acceptable and the packets carry a count of 1.0
// or 2.0 followed by that many series of width doubles, and then every line
// of the text file is "%lf" of the decoded values.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "extract/extract.h"
#include "fuzz_support.h"

using namespace quarvel_fuzz;

namespace {

// The text the run must write, or false when the run must fail.
bool ExpectedText(const std::string& image, std::string* text) {
  const int width = HeaderWidth(image);
  if (width < 0) return false;
  StreamReader reader(image);
  double count = 0.0;
  if (!reader.NextDouble(&count) || (count != 1.0 && count != 2.0)) return false;
  const int series = count == 1.0 ? 1 : 2;
  std::vector<double> columns[2];
  for (int s = 0; s < series; ++s) {
    columns[s].resize(static_cast<std::size_t>(width));
    for (double& value : columns[s]) {
      if (!reader.NextDouble(&value)) return false;
    }
  }
  char line[1024];
  for (std::size_t x = 0; x < static_cast<std::size_t>(width); ++x) {
    if (series == 1) {
      std::snprintf(line, sizeof line, "%lf\n", columns[0][x]);
    } else {
      std::snprintf(line, sizeof line, "%lf %lf\n", columns[0][x], columns[1][x]);
    }
    *text += line;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InitFuzzProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string imagePath = FreshPath(".tga");
  const std::string textPath = FreshPath(".txt");
  WriteBytes(imagePath, data, size);

  const int status = quarvel::ExtractValues(imagePath.c_str(), textPath.c_str());

  bool written = false;
  const std::string text = ReadAll(textPath, &written);
  Remove(textPath);
  Remove(imagePath);

  std::string expected;
  const bool valid = ExpectedText(std::string(reinterpret_cast<const char*>(data), size), &expected);
  FUZZ_CHECK(status == (valid ? 0 : 1), "status %d, image %s\n", status, valid ? "valid" : "invalid");
  // No failure here can come after the text file is created (the scratch
  // folder never refuses a write), so a failed run leaves nothing behind.
  FUZZ_CHECK(written == (status == 0));
  FUZZ_CHECK(text == expected, "text of %zu bytes, expected %zu\n", text.size(), expected.size());
  return 0;
}
