// LoadValueSeries over arbitrary value-file bytes, held to a reference that
// reads the same bytes through a plain memory stream: the product's own
// stream (which drops a Ctrl-Z standing last in the file, in chunks of 16384
// bytes) must make no difference to the values, the limits or the extremes.
//
// Input: byte 0 and 1 the height (2..65535), byte 2 the flags (bit 0: the
// values are stored, so the stored-series count is the number of files),
// byte 3 a padding of 16384 - byte3 blanks put before each file's text (0: none)
// so that short inputs reach the chunk boundary, then the text of the first
// file, up to the first NUL byte, and after it the text of the second file.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "builder/value_input.h"
#include "fuzz_support.h"

using namespace quarvel_fuzz;

namespace {

constexpr std::size_t kHeaderBytes = 4;

enum class Outcome { kDone, kTooMany, kNotFinite };

// The reading loop as the program's users see it: "%lf" until the end of
// input, a read that converts nothing counting as a 0.0.
Outcome ReferenceRead(std::string text, std::vector<double>* values) {
  values->clear();
  if (!text.empty() && text.back() == '\x1a') text.pop_back();
  if (text.empty()) return Outcome::kDone;
  std::FILE* stream = fmemopen(text.data(), text.size(), "r");
  if (stream == nullptr) Fail("fmemopen failed\n");
  Outcome outcome = Outcome::kDone;
  for (;;) {
    // Blanks first, so that a read that fails without taking a character
    // shows as an unchanged position.
    if (std::fscanf(stream, " ") == EOF) break;
    const long before = std::ftell(stream);
    double value = 0.0;
    const int converted = std::fscanf(stream, "%lf", &value);
    if (converted == EOF) break;
    if (values->size() == static_cast<std::size_t>(quarvel::kMaxValues)) {
      outcome = Outcome::kTooMany;
      break;
    }
    if (converted == 1 && !std::isfinite(value)) {
      outcome = Outcome::kNotFinite;
      break;
    }
    if (converted != 1 && std::ftell(stream) == before) {
      // Stuck on a character that starts no number: every later read fails
      // right here and counts one more value, past the maximum.
      outcome = Outcome::kTooMany;
      break;
    }
    values->push_back(converted == 1 ? value : 0.0);
  }
  std::fclose(stream);
  return outcome;
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Expectation {
  bool accepted = false;
  std::vector<double> series1;
  std::vector<double> series2;
  double high = 0.0;
  double low = 0.0;
};

Expectation Expect(const std::string& text1, const std::string* text2, int height, std::uint8_t stored) {
  Expectation e;
  if (ReferenceRead(text1, &e.series1) != Outcome::kDone) return e;
  const std::uint64_t n = e.series1.size();
  if (n < 2) return e;
  if (n * static_cast<std::uint64_t>(height) < 64u * (stored * n + 1)) return e;
  if (text2 != nullptr) {
    if (ReferenceRead(*text2, &e.series2) != Outcome::kDone || e.series2.size() != n) return e;
  }
  e.high = e.low = e.series1[0];
  for (const auto* series : {&e.series1, &e.series2}) {
    for (double value : *series) {
      if (value > e.high) e.high = value;
      if (value < e.low) e.low = value;
    }
  }
  e.accepted = e.high != e.low && std::isfinite(e.high - e.low);
  return e;
}

void CheckSeries(const double* slots, const std::vector<double>& expected, const char* name) {
  FUZZ_CHECK(slots != nullptr, "%s missing\n", name);
  for (std::size_t x = 1; x < static_cast<std::size_t>(quarvel::kSeriesSlots); ++x) {
    const double want = x <= expected.size() ? expected[x - 1] : 0.0;
    FUZZ_CHECK(SameBits(slots[x], want), "%s slot %zu: %.17g, expected %.17g\n", name, x, slots[x], want);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InitFuzzProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeaderBytes) return -1;  // keeps such inputs out of the corpus
  const int height = 2 + (data[0] | data[1] << 8) % 65534;
  const std::size_t padding = data[3] == 0 ? 0 : 16384u - data[3];
  const char* text = reinterpret_cast<const char*>(data) + kHeaderBytes;
  const std::size_t length = size - kHeaderBytes;
  const char* separator = static_cast<const char*>(std::memchr(text, '\0', length));

  const std::string pad(padding, ' ');
  const std::string text1 = pad + std::string(text, separator != nullptr ? separator : text + length);
  std::string text2;
  if (separator != nullptr) text2 = pad + std::string(separator + 1, text + length);
  const bool twoFiles = separator != nullptr;
  const std::uint8_t stored = (data[2] & 1) != 0 ? (twoFiles ? 2 : 1) : 0;

  const std::string path1 = FreshPath(".txt");
  const std::string path2 = FreshPath(".txt");
  WriteText(path1, text1);
  if (twoFiles) WriteText(path2, text2);

  quarvel::ValueSeries series;
  const bool loaded =
      quarvel::LoadValueSeries(path1.c_str(), twoFiles ? path2.c_str() : nullptr, height, stored, &series);
  Remove(path1);
  Remove(path2);

  const Expectation e = Expect(text1, twoFiles ? &text2 : nullptr, height, stored);
  FUZZ_CHECK(loaded == e.accepted, "loaded %d; reference read %zu and %zu values\n", loaded, e.series1.size(),
             e.series2.size());
  if (!loaded) {
    // A refusal hands nothing over.
    FUZZ_CHECK(!series.series1 && !series.series2 && series.count == 0);
    return 0;
  }
  FUZZ_CHECK(series.count == static_cast<int>(e.series1.size()));
  FUZZ_CHECK(SameBits(series.high, e.high) && SameBits(series.low, e.low), "high %.17g low %.17g\n", series.high,
             series.low);
  FUZZ_CHECK(series.series1 && series.series1[0] == stored);
  CheckSeries(series.series1.get(), e.series1, "series 1");
  if (twoFiles) {
    CheckSeries(series.series2.get(), e.series2, "series 2");
    FUZZ_CHECK(SameBits(series.series2[0], 0.0));
  } else {
    FUZZ_CHECK(!series.series2);
  }
  return 0;
}
