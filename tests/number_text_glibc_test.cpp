// The own "%lf" reader and printer held to the C library itself; built only
// where that is glibc (Linux), whose behaviour is the reference. The
// literal table in number_text_test must agree with glibc here, and the
// printer with printf on random doubles of every kind.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "numbers/number_text.h"
#include "support/number_text_cases.h"

namespace quarvel_test {
namespace {

class WholeText final : public quarvel::ByteSource {
 public:
  explicit WholeText(const std::string& text) : text_(text) {}
  Fill Refill(const unsigned char** first, const unsigned char** last) override {
    if (given_ || text_.empty()) return Fill::kEnd;
    given_ = true;
    *first = reinterpret_cast<const unsigned char*>(text_.data());
    *last = *first + text_.size();
    return Fill::kBytes;
  }

 private:
  const std::string& text_;
  bool given_ = false;
};

// The reads glibc's fscanf "%lf" makes of the text.
std::vector<ExpectedRead> GlibcReads(const std::string& text, std::size_t count) {
  std::string copy = text;
  std::FILE* stream = copy.empty() ? std::fopen("/dev/null", "r") : fmemopen(copy.data(), copy.size(), "r");
  std::vector<ExpectedRead> reads;
  for (std::size_t i = 0; i < count && stream != nullptr; ++i) {
    double value = 0.0;
    const int converted = std::fscanf(stream, "%lf", &value);
    const auto at = static_cast<std::uint64_t>(std::ftell(stream));
    if (converted == 1) {
      reads.push_back(GotBits(Bits(value), at));
    } else {
      reads.push_back(converted == 0 ? NoNumber(at) : End(at));
    }
  }
  if (stream != nullptr) std::fclose(stream);
  return reads;
}

// One number read by the scanner and by glibc: the same value, bit for bit,
// and the same bytes consumed.
void ExpectReadAsGlibcReadsIt(const std::string& spelled) {
  WholeText source(spelled);
  quarvel::ValueScanner scanner(&source);
  double ours = 0.0;
  const ScanResult result = scanner.Next(&ours);
  const std::vector<ExpectedRead> glibc = GlibcReads(spelled, 1);
  ASSERT_EQ(glibc[0], (ExpectedRead{result, Bits(ours), scanner.Consumed()})) << spelled;
}

TEST(NumberTextAgainstGlibc, LiteralTableIsWhatGlibcReads) {
  for (const ScanCase& c : QuirkyScanCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reads, GlibcReads(c.text, c.reads.size()));
  }
}

// Numbers as programs write them, in every range: the value and the bytes
// consumed must be glibc's.
TEST(NumberTextAgainstGlibc, ScannerOnRandomNumbers) {
  std::mt19937_64 random(20261212);
  const char* const formats[] = {"%.17g", "%.40e", "%a", "%.3f", "%.25e"};
  for (int i = 0; i < 100000; ++i) {
    const double value = std::bit_cast<double>(random());
    if (!std::isfinite(value)) continue;
    char text[512];
    std::snprintf(text, sizeof text, formats[i % 5], value);
    ASSERT_NO_FATAL_FAILURE(ExpectReadAsGlibcReadsIt(text));
  }
}

// Plain decimals as value files hold them, followed by white space: the
// scanner's shortcut for them must give glibc's value and stop where glibc
// stops, right up to where it must hand over to the full conversion (19
// digits, 2^53, 22 places after the point).
TEST(NumberTextAgainstGlibc, ScannerOnPlainDecimals) {
  std::mt19937_64 random(20261213);
  const char* const ends[] = {" ", "\n", "\r\n", "\t"};
  for (int i = 0; i < 200000; ++i) {
    std::string spelled = i % 3 == 0 ? "-" : "";
    const int digits = 1 + static_cast<int>(random() % 24);
    const int point = static_cast<int>(random() % (digits + 2));  // digits + 1: no point
    for (int d = 0; d < digits; ++d) {
      if (d == point) spelled += '.';
      // Runs of zeros and of nines, as well as any digits.
      const unsigned kind = static_cast<unsigned>(random() % 4);
      spelled += kind == 0 ? '0' : kind == 1 ? '9' : static_cast<char>('0' + random() % 10);
    }
    if (point == digits) spelled += '.';
    spelled += ends[i % 4];
    spelled += "7";
    ASSERT_NO_FATAL_FAILURE(ExpectReadAsGlibcReadsIt(spelled));
  }
}

// printf "%lf" on doubles of every kind: random bit patterns (all exponents,
// subnormals, NaNs with payloads and either sign), values near the halfway
// points of the sixth decimal, and the extremes.
TEST(NumberTextAgainstGlibc, PrinterOnRandomDoubles) {
  std::vector<double> values = {0.0,
                                -0.0,
                                std::numeric_limits<double>::max(),
                                -std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::denorm_min(),
                                -std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN(),
                                -std::numeric_limits<double>::quiet_NaN()};
  std::mt19937_64 random(65535);
  for (int i = 0; i < 200000; ++i) {
    values.push_back(std::bit_cast<double>(random()));
    // A multiple of 2^-7 to 2^-30: exact halfway cases and their neighbours.
    const int scale = 7 + static_cast<int>(random() % 24);
    const double halfway = std::ldexp(static_cast<double>(random() % (1u << 30)), -scale);
    values.push_back(i % 2 == 0 ? halfway : -halfway);
    values.push_back(std::nextafter(halfway, 0.0));
    // Plain numbers of a few digits.
    values.push_back(static_cast<double>(static_cast<std::int64_t>(random() % 2000000001) - 1000000000) / 1000.0);
  }
  char ours[quarvel::kFixed6MaxLength];
  char glibc[400];
  for (const double value : values) {
    const std::size_t length = quarvel::FormatFixed6(value, ours);
    std::snprintf(glibc, sizeof glibc, "%lf", value);
    ASSERT_EQ(std::string(glibc), std::string(ours, length)) << std::hex << std::bit_cast<std::uint64_t>(value);
  }
}

}  // namespace
}  // namespace quarvel_test
