// The program's own "%lf" reader and printer against literal expectations
// taken from glibc, so that they mean the same on a platform whose C library
// reads and prints otherwise (number_text_glibc_test holds them to glibc
// itself where it runs on it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "numbers/nearest_double.h"
#include "numbers/value_printer.h"
#include "numbers/value_scanner.h"
#include "support/number_text_cases.h"

namespace quarvel_test {
namespace {

// The text in blocks of a given size; from byte failAt on, reads fail
// (failures times in a row: a later read goes on). Each block is a heap
// block of its own size, so that the sanitizers see a read past its end.
class TextSource final : public quarvel::ScannerInput {
 public:
  TextSource(std::string text, std::size_t block, std::size_t failAt = std::string::npos, int failures = 1 << 30)
      : text_(std::move(text)), block_(block), failAt_(failAt), failures_(failures) {}

  Fill Refill(const unsigned char** first, const unsigned char** last) override {
    if (next_ == failAt_ && failures_ > 0) {
      --failures_;
      return Fill::kFailed;
    }
    const std::size_t limit = next_ < failAt_ && failures_ > 0 ? std::min(failAt_, text_.size()) : text_.size();
    if (next_ >= limit) return Fill::kEnd;
    const std::size_t size = std::min(block_, limit - next_);
    bytes_ = std::make_unique<unsigned char[]>(size);
    std::memcpy(bytes_.get(), text_.data() + next_, size);
    *first = bytes_.get();
    *last = *first + size;
    next_ += size;
    return Fill::kBytes;
  }

 private:
  std::unique_ptr<unsigned char[]> bytes_;
  std::string text_;
  std::size_t block_;
  std::size_t failAt_;
  int failures_;
  std::size_t next_ = 0;
};

std::string Describe(const ExpectedRead& read) {
  switch (read.result) {
    case ScanResult::kConverted: {
      char text[64];
      std::snprintf(text, sizeof text, "value %016llx", static_cast<unsigned long long>(read.bits));
      return text + (" at " + std::to_string(read.consumedAfter));
    }
    case ScanResult::kNotConverted:
      return "no number at " + std::to_string(read.consumedAfter);
    case ScanResult::kEnd:
      return "end at " + std::to_string(read.consumedAfter);
  }
  return "?";
}

std::vector<std::string> ReadAll(quarvel::ValueScanner* scanner, std::size_t reads) {
  std::vector<std::string> got;
  for (std::size_t i = 0; i < reads; ++i) {
    double value = 0.0;
    const ScanResult result = scanner->Next(&value);
    got.push_back(Describe({result, result == ScanResult::kConverted ? Bits(value) : 0, scanner->Consumed()}));
  }
  return got;
}

std::vector<std::string> Described(const std::vector<ExpectedRead>& reads) {
  std::vector<std::string> text;
  for (const ExpectedRead& read : reads) text.push_back(Describe(read));
  return text;
}

// Each case read in one block and in blocks of one byte: the push-back of
// the character after a number must work across the end of a block.
TEST(ValueScanner, ReadsLikeGlibc) {
  for (const ScanCase& c : QuirkyScanCases()) {
    for (const std::size_t block : {std::string::npos, std::size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + (block == 1 ? ", one-byte blocks" : ", one block"));
      TextSource source(c.text, block);
      quarvel::ValueScanner scanner(&source);
      EXPECT_EQ(Described(c.reads), ReadAll(&scanner, c.reads.size()));
      EXPECT_FALSE(scanner.ReadFailed());
    }
  }
}

// Where glibc 2.36 misrounds (a value just above halfway between two
// subnormals goes to the even one), the nearer double is taken, as later
// glibc does; this is the one place the literal table cannot be glibc's.
TEST(ValueScanner, SubnormalsJustAboveHalfwayRoundUp) {
  struct Case {
    const char* text;
    std::uint64_t bits;  // glibc 2.36: one less
  };
  for (const Case& c : {Case{"0xe.aad329238c514p-1027", 0x000755699491C629u},
                        Case{"-0x9eb562f2161e2cp-1078", 0x8009EB562F2161E3u}}) {
    TextSource source(c.text, 1);
    quarvel::ValueScanner scanner(&source);
    double value = 0.0;
    EXPECT_EQ(ScanResult::kConverted, scanner.Next(&value)) << c.text;
    EXPECT_EQ(c.bits, Bits(value)) << c.text;
  }
}

// A read failure ends the number under way as the end of input would; the
// reader learns of it from the end that follows. A later read tries the
// source again, as glibc's stream does.
TEST(ValueScanner, ReadFailures) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t failAt;
    int failures;
    std::vector<ExpectedRead> reads;
  };
  const std::vector<Case> cases = {
      {"at the start", "12 34", 0, 1 << 30, {End(0), End(0)}},
      {"inside a number", "12 34", 4, 1 << 30, {Got(12, 2), Got(3, 4), End(4)}},
      {"inside a word", "12 infinity", 7, 1 << 30, {Got(12, 2), NoNumber(7), End(7)}},
      {"where inf might go on", "12 infinity", 6, 1 << 30, {Got(12, 2), GotBits(kInf, 6), End(6)}},
      {"once, then the rest reads", "12 34", 2, 1, {Got(12, 2), Got(34, 5), End(5)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextSource source(c.text, 1, c.failAt, c.failures);
    quarvel::ValueScanner scanner(&source);
    EXPECT_EQ(Described(c.reads), ReadAll(&scanner, c.reads.size()));
    EXPECT_TRUE(scanner.ReadFailed()) << "a failure is remembered, as ferror does";
  }
}

// The full conversion's short way decides exactly where w and 10^|q| are
// both doubles, with the correctly rounded value (the compiler's reading of
// the same literal); everything past either bound is left to the long way.
TEST(DecimalToDouble, OneOperationDecidesWhereBothFactorsAreExact) {
  struct Case {
    const char* name;
    std::uint64_t w;
    int q;
    bool decided;
    double value;
  };
  const Case cases[] = {
      {"a price", 10001234, -4, true, 1000.1234},
      {"a whole number", 7, 0, true, 7.0},
      {"2^53, the largest w, times 10^22", 9007199254740992, 22, true, 9007199254740992e22},
      {"a product that must round", 9007199254740991, 22, true, 9007199254740991e22},
      {"a quotient that must round", 9007199254740991, -22, true, 9007199254740991e-22},
      {"2^53 + 1, not a double", 9007199254740993, 0, false, 0.0},
      {"19 digits", 1234567890123456789, -10, false, 0.0},
      {"10^23, not a double", 1, 23, false, 0.0},
      {"10^-23", 1, -23, false, 0.0},
      {"far beyond", 1, 300, false, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double value = 0.0;
    EXPECT_EQ(c.decided, quarvel::ExactDecimalToDouble(c.w, c.q, &value));
    EXPECT_EQ(Bits(c.value), Bits(value));
  }
}

std::string Printed(double value) {
  char text[quarvel::kFixed6MaxLength];
  return std::string(text, quarvel::FormatFixed6(value, text));
}

// The values of an ordinary file take the short way, and the others give the
// same values on the full conversion: a short way that is never taken would
// cost only speed.
TEST(ValueScanner, PlainDecimalsTakeTheShortWay) {
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t plain;
  };
  const Case cases[] = {
      {"a column of prices", "1000.1234\n999.9876\n-12.5\n+7\n0.000001\n", 5},
      {"several on a line, tabs and CR LF", "1 2.5\t-3.25\r\n.5 4.\r\n", 5},
      {"the last value has no white space after it", "1\n2\n3", 2},
      {"exponents, hex and words take the full way", "1e5\n0x10\ninf\nnan\n", 0},
      {"more than 19 digits, or too many decimals", "12345678901234567890\n0.12345678901234567890123\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextSource source(c.text, 65536);
    quarvel::ValueScanner scanner(&source);
    double value = 0.0;
    while (scanner.Next(&value) != ScanResult::kEnd) {
    }
    EXPECT_EQ(c.plain, scanner.plainDecimals());
  }
}

TEST(FormatFixed6, PrintsLikeGlibc) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0.000000"},
      {-0.0, "-0.000000"},
      {-1.25, "-1.250000"},
      {123456789.123456789, "123456789.123457"},
      // Exact halfway cases at the sixth decimal (k / 128) go to even.
      {0.0078125, "0.007812"},
      {0.0234375, "0.023438"},
      {-0.0078125, "-0.007812"},
      // Decided by the binary value, not by its shortest decimal spelling.
      {1.5e-6, "0.000002"},
      {2.5e-6, "0.000003"},
      {-4.999e-7, "-0.000000"},
      {5e-324, "0.000000"},
      {-5e-324, "-0.000000"},
      {1e308,
       "100000000000000001097906362944045541740492309677311846336810682903157585404911491537163328978494688899061249"
       "669721172515611590283743140088328307009198146046031271664502933027185697489699588559043338384466165001178426"
       "897626212945177628091195786707458122783970171784415105291802893207873272974885715430223118336.000000"},
      {inf, "inf"},
      {-inf, "-inf"},
      {std::bit_cast<double>(kNan), "nan"},
      {std::bit_cast<double>(kNegativeNan), "-nan"},
      {std::bit_cast<double>(std::uint64_t{0xFFF0000000000001u}), "-nan"},  // signalling, with a payload
      {std::bit_cast<double>(std::uint64_t{0x7FF4000000000123u}), "nan"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, Printed(c.value)) << std::bit_cast<std::uint64_t>(c.value);
  }
  // The longest text fits the bound.
  EXPECT_EQ(quarvel::kFixed6MaxLength, Printed(-std::numeric_limits<double>::max()).size());
}

// The short way decides only where the product rounded to a double must
// round as the exact one does; the rest is left to the exact way.
TEST(FormatFixed6, TheRoundedProductDecidesOnlyWhereItMust) {
  struct Case {
    const char* name;
    double magnitude;
    bool decided;
    std::uint64_t scaled;
  };
  const Case cases[] = {
      {"a price", 1000.1234, true, 1000123400},
      {"below a half at the seventh decimal", 0.1234564, true, 123456},
      {"above a half at the seventh decimal", 0.1234566, true, 123457},
      {"zero", 0.0, true, 0},
      {"the least subnormal", 5e-324, true, 0},
      {"millions", 4503599.25, true, 4503599250000},
      {"an exact half (k / 128)", 0.0078125, false, 0},
      // Its product rounds to a last place below the half: too close to tell.
      {"a hair below a half", std::nextafter(0.0078125, 0.0), false, 0},
      // The double nearest 1.5e-6 lies above it, but its product rounds to
      // exactly 1.5: only the exact product tells that it rounds up.
      {"a product that rounds onto a half", 1.5e-6, false, 0},
      {"a product of 2^52, where no fraction shows", 4503599627.370496, false, 0},
      {"NaN", std::bit_cast<double>(kNan), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t scaled = 0;
    EXPECT_EQ(c.decided, quarvel::ScaledByMillionFromProduct(c.magnitude, &scaled));
    if (c.decided) {
      EXPECT_EQ(c.scaled, scaled);
    }
  }
}

// All million ways the six decimals can read come out right, and every one
// of them takes the short way.
TEST(FormatFixed6, EverySixDecimals) {
  constexpr unsigned kWays = 1000000;
  char expected[] = "12.000000";
  unsigned shortWay = 0;
  for (unsigned k = 0; k < kWays; ++k) {
    for (unsigned i = 0, rest = k; i < 6; ++i, rest /= 10) expected[8 - i] = static_cast<char>('0' + rest % 10);
    const double value = 12.0 + k / 1e6;
    char text[quarvel::kFixed6MaxLength];
    const std::string_view printed(text, quarvel::FormatFixed6(value, text));
    if (printed != expected) {
      ADD_FAILURE() << k << " printed as " << printed;
      break;
    }
    std::uint64_t scaled = 0;
    if (quarvel::ScaledByMillionFromProduct(value, &scaled)) ++shortWay;
  }
  EXPECT_EQ(kWays, shortWay);
}

}  // namespace
}  // namespace quarvel_test
