// The own "%lf" reader and printer held to the C library itself; built only
// where that is glibc (Linux), whose behaviour is the reference. The
// literal table in number_text_test must agree with glibc here, and the
// printer with printf on random doubles of every kind.
#include <gtest/gtest.h>

#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "numbers/value_printer.h"
#include "numbers/value_scanner.h"
#include "support/number_text_cases.h"

namespace quarvel_test {
namespace {

class WholeText final : public quarvel::ScannerInput {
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

// The first read of the text by the scanner.
ExpectedRead OurRead(const std::string& text) {
  WholeText source(text);
  quarvel::ValueScanner scanner(&source);
  double value = 0.0;
  const ScanResult result = scanner.Next(&value);
  return {result, result == ScanResult::kConverted ? Bits(value) : 0, scanner.Consumed()};
}

// One number read by the scanner and by glibc: the same value, bit for bit,
// and the same bytes consumed.
void ExpectReadAsGlibcReadsIt(const std::string& spelled) {
  ASSERT_EQ(GlibcReads(spelled, 1)[0], OurRead(spelled)) << spelled;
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

// ---------------------------------------------------------------------------
// Long and hard spellings: the conversion's own corners. Exact decimal
// values come from glibc's printf, which prints every digit of a double.

constexpr int kPlaces = 1100;  // enough for every digit of every double

std::string ExactFixed(double value) {
  std::vector<char> text(1 + 309 + 1 + kPlaces + 1);
  std::snprintf(text.data(), text.size(), "%.*f", kPlaces, value);
  return text.data();
}

// Sum and half of fixed-point texts with kPlaces places each.
std::string AddFixed(const std::string& a, const std::string& b) {
  std::string x = a.substr(0, a.size() - kPlaces - 1) + a.substr(a.size() - kPlaces);
  std::string y = b.substr(0, b.size() - kPlaces - 1) + b.substr(b.size() - kPlaces);
  if (x.size() < y.size()) x.insert(0, y.size() - x.size(), '0');
  if (y.size() < x.size()) y.insert(0, x.size() - y.size(), '0');
  int carry = 0;
  for (std::size_t i = x.size(); i-- > 0;) {
    const int digit = (x[i] - '0') + (y[i] - '0') + carry;
    x[i] = static_cast<char>('0' + digit % 10);
    carry = digit / 10;
  }
  if (carry != 0) x.insert(0, "1");
  return x.insert(x.size() - kPlaces, ".");
}

std::string HalveFixed(const std::string& a) {
  std::string half = a;
  int rest = 0;
  for (char& c : half) {
    if (c == '.') continue;
    const int value = rest * 10 + (c - '0');
    c = static_cast<char>('0' + value / 2);
    rest = value % 2;
  }
  const std::size_t first = half.find_first_not_of('0');
  return half[first] == '.' ? half.substr(first - 1) : half.substr(first);
}

// The last place made one less (a positive text that has one to spare).
std::string LessOnePlace(std::string text) {
  for (std::size_t i = text.size(); i-- > 0;) {
    if (text[i] == '.') continue;
    if (text[i] != '0') {
      --text[i];
      break;
    }
    text[i] = '9';
  }
  return text;
}

// Halfway between a positive finite double and the next one up (2^1024
// above the largest).
std::string HalfwayAbove(double value) {
  const double next = std::nextafter(value, std::numeric_limits<double>::infinity());
  const std::string upper = std::isinf(next) ? AddFixed(ExactFixed(0x1p1023), ExactFixed(0x1p1023)) : ExactFixed(next);
  return HalveFixed(AddFixed(ExactFixed(value), upper));
}

// The same value spelled another way: zeros before and after its digits,
// the point anywhere or nowhere, and the exponent that makes up for it, in
// any case, with or without a sign and with zeros of its own.
std::string Respell(const std::string& fixed, std::mt19937_64& random) {
  const std::size_t point = fixed.find('.');
  std::string digits = fixed.substr(0, point) + (point == std::string::npos ? "" : fixed.substr(point + 1));
  // value = 0.digits x 10^place
  long long place = static_cast<long long>(point == std::string::npos ? fixed.size() : point);
  const auto Pick = [&random](unsigned below) { return static_cast<unsigned>(random() % below); };
  const std::size_t leading = Pick(4) == 0 ? Pick(3000) : Pick(3);
  const std::size_t trailing = Pick(4) == 0 ? Pick(3000) : Pick(3);
  digits = std::string(leading, '0') + digits + std::string(trailing, '0');
  place += static_cast<long long>(leading);
  const std::size_t at = Pick(static_cast<unsigned>(digits.size()) + 1);
  const long long exponent = place - static_cast<long long>(at);
  std::string text = digits.substr(0, at);
  if (at < digits.size() || Pick(2) == 0) text += '.' + digits.substr(at);
  if (text == ".") text = "0.";
  if (exponent != 0 || Pick(3) == 0) {
    text += Pick(2) == 0 ? 'e' : 'E';
    if (exponent < 0) {
      text += '-';
    } else if (Pick(2) == 0) {
      text += '+';
    }
    text += std::string(Pick(5) == 0 ? Pick(40) : 0, '0') + std::to_string(exponent < 0 ? -exponent : exponent);
  }
  return text;
}

// A positive finite double of one of the kinds whose neighbourhood is hard.
double HardDouble(std::mt19937_64& random) {
  const std::uint64_t bits = random();
  switch (random() % 6) {
    case 0:
      return std::bit_cast<double>(bits % 0x7FF0000000000000u);  // anything finite
    case 1:
      return std::bit_cast<double>(bits % 0x0010000000000000u);  // subnormal or zero
    case 2:
      return std::bit_cast<double>(0x0010000000000000u + bits % 64 - 32);  // around the smallest normal
    case 3:
      return std::bit_cast<double>(0x7FEFFFFFFFFFFFFFu - bits % 64);  // the largest
    case 4:
      return std::bit_cast<double>(bits % 64 + 1);  // the smallest subnormals
    default:
      return std::ldexp(static_cast<double>(bits >> 11), static_cast<int>(random() % 200) - 150);  // ordinary
  }
}

const char* const kEnds[] = {"", " ", "\n", "x", "5", ".", "e", "e+", "p"};

// Exactly halfway between two doubles (to the even one), and just above and
// just below halfway by a digit that may lie past the 800th: every digit
// counts, and the exact comparison decides.
TEST(NumberTextAgainstGlibc, ScannerOnHalfwayPoints) {
  std::mt19937_64 random(20261214);
  for (int i = 0; i < 1500; ++i) {
    const double value = HardDouble(random);
    const std::string halfway = HalfwayAbove(value);
    const std::size_t far = random() % 4 == 0 ? random() % 2000 : random() % 20;
    for (const std::string& near :
         {halfway, halfway + std::string(far, '0') + "1", LessOnePlace(halfway) + std::string(far, '9')}) {
      const std::string spelled = (i % 2 == 0 ? "" : "-") + Respell(near, random) + kEnds[random() % 9];
      ASSERT_NO_FATAL_FAILURE(ExpectReadAsGlibcReadsIt(spelled));
    }
  }
}

// Mantissas of up to 1500 digits (any digits, long runs of zeros or nines)
// at every scale, with zeros before and after them.
TEST(NumberTextAgainstGlibc, ScannerOnLongMantissas) {
  std::mt19937_64 random(20261215);
  for (int i = 0; i < 4000; ++i) {
    const std::size_t length = 1 + random() % (i % 4 == 0 ? 1500 : 60);
    std::string digits;
    const unsigned style = static_cast<unsigned>(random() % 3);
    for (std::size_t d = 0; d < length; ++d) {
      const unsigned kind = static_cast<unsigned>(random() % 8);
      digits += style == 0 || kind > 1 ? static_cast<char>('0' + random() % 10) : kind == 0 ? '0' : '9';
    }
    digits[0] = static_cast<char>('1' + random() % 9);
    // value = 0.digits x 10^place, from 1e-346 to 1e+311
    const long long place = static_cast<long long>(random() % 657) - 345;
    std::string fixed;
    if (place <= 0) {
      fixed = "0." + std::string(static_cast<std::size_t>(-place), '0') + digits;
    } else if (static_cast<std::size_t>(place) >= digits.size()) {
      fixed = digits + std::string(static_cast<std::size_t>(place) - digits.size(), '0');
    } else {
      fixed = digits.substr(0, static_cast<std::size_t>(place)) + "." + digits.substr(static_cast<std::size_t>(place));
    }
    const std::string spelled = (i % 3 == 0 ? "+" : "") + Respell(fixed, random) + kEnds[random() % 9];
    ASSERT_NO_FATAL_FAILURE(ExpectReadAsGlibcReadsIt(spelled));
  }
}

// Exponents of any length and size, against digits that make up for them
// or not.
TEST(NumberTextAgainstGlibc, ScannerOnHugeExponents) {
  std::mt19937_64 random(20261216);
  for (int i = 0; i < 3000; ++i) {
    const std::size_t zeros = random() % 3 == 0 ? random() % 5000 : random() % 30;
    const long long offset = static_cast<long long>(random() % 700) - 350;
    std::string spelled;
    std::string exponent;
    switch (i % 3) {
      case 0:  // many digits before the point, a negative exponent to match
        spelled = "7" + std::string(zeros, '0') + "3";
        exponent = std::to_string(offset - static_cast<long long>(zeros));
        break;
      case 1:  // many zeros after the point, a positive exponent to match
        spelled = "0." + std::string(zeros, '0') + "123";
        exponent = std::to_string(offset + static_cast<long long>(zeros));
        break;
      default:  // exponents of up to 30 digits, beyond every integer type
        spelled = "9.5";
        for (std::size_t d = random() % 30; d > 0; --d) exponent += static_cast<char>('0' + random() % 10);
        if (exponent.empty() || random() % 2 == 0) exponent = "-" + exponent;
        break;
    }
    const std::string sign = exponent[0] == '-' ? "-" : random() % 2 == 0 ? "+" : "";
    const std::string magnitude = exponent[0] == '-' ? exponent.substr(1) : exponent;
    spelled += "e" + sign + std::string(random() % 4 == 0 ? random() % 3000 : 0, '0') + magnitude + kEnds[random() % 9];
    ASSERT_NO_FATAL_FAILURE(ExpectReadAsGlibcReadsIt(spelled));
  }
}

// glibc 2.36 rounds a value just above halfway between two subnormals down
// to the even one; the scanner takes the nearer, the one above.
bool GlibcMisroundsSubnormal(const ExpectedRead& glibc, const ExpectedRead& ours) {
  constexpr std::uint64_t kMagnitude = 0x7FFFFFFFFFFFFFFFu;
  const bool sameSign = (glibc.bits & ~kMagnitude) == (ours.bits & ~kMagnitude);
  const std::uint64_t g = glibc.bits & kMagnitude;
  return glibc.result == ScanResult::kConverted && ours.result == ScanResult::kConverted &&
         glibc.consumedAfter == ours.consumedAfter && sameSign && g < 0x0010000000000000u && g % 2 == 0 &&
         (ours.bits & kMagnitude) == g + 1;
}

std::string Hex(std::uint64_t high, std::uint64_t low) {
  char text[40];
  if (high != 0) {
    std::snprintf(text, sizeof text, "%llx%016llx", static_cast<unsigned long long>(high),
                  static_cast<unsigned long long>(low));
  } else {
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(low));
  }
  return text;
}

// Hex mantissas of up to 40 digits at every scale, subnormals included, with
// zeros before and after them and the point anywhere; and values built
// exactly halfway between two doubles, and a last bit above and below it.
TEST(NumberTextAgainstGlibc, ScannerOnHexCorners) {
  std::mt19937_64 random(20261217);
  for (int i = 0; i < 6000; ++i) {
    std::string digits;
    long long exponent = 0;  // of the last digit's unit
    std::uint64_t expected = 0;
    const bool built = i % 2 == 1;
    if (!built) {
      for (std::size_t d = 1 + random() % 40; d > 0; --d) {
        digits += "0123456789abcdefABCDEF"[random() % (d % 3 == 0 ? 22 : 16)];
      }
      exponent = static_cast<long long>(random() % 2200) - 1250 - 4 * static_cast<long long>(digits.size());
    } else {
      // (2m + 1) x 2^(unit - 1), with `extra` more bits of 0 or 1 after it.
      const bool subnormal = random() % 2 == 0;
      const std::uint64_t m =
          subnormal ? random() % (std::uint64_t{1} << 52) : (std::uint64_t{1} << 52) | (random() >> 12);
      const long long unit = subnormal ? -1074 : static_cast<long long>(random() % 2045) - 1074;
      const int extra = 1 + static_cast<int>(random() % 40);
      const int side = static_cast<int>(random() % 3);  // below, exactly, above
      // Up to 54 + 40 bits, in two words.
      std::uint64_t high = (2 * m + 1) >> (64 - extra);
      std::uint64_t low = (2 * m + 1) << extra;
      if (side == 0) {
        if (low-- == 0) --high;
      } else if (side == 2) {
        ++low;
      }
      digits = Hex(high, low);
      exponent = unit - 1 - extra;
      const std::uint64_t nearest = side == 0 ? m : side == 2 ? m + 1 : m + (m & 1);
      expected = Bits(std::ldexp(static_cast<double>(nearest), static_cast<int>(unit)));
    }
    const std::size_t leading = random() % 4 == 0 ? random() % 2000 : random() % 3;
    const std::size_t trailing = random() % 4 == 0 ? random() % 2000 : random() % 3;
    digits = std::string(leading, '0') + digits + std::string(trailing, '0');
    exponent -= 4 * static_cast<long long>(trailing);
    const std::size_t at = random() % (digits.size() + 1);
    exponent += 4 * static_cast<long long>(digits.size() - at);
    const bool negative = random() % 2 == 0;
    std::string spelled = (negative ? "-0x" : "0x") + digits.substr(0, at) +
                          (at < digits.size() || random() % 2 == 0 ? "." : "") + digits.substr(at) +
                          (random() % 2 == 0 ? "p" : "P") + std::to_string(exponent);
    // A digit after it would be more exponent, and change the value built.
    const char* const end = kEnds[random() % 9];
    spelled += built && std::isdigit(static_cast<unsigned char>(*end)) ? " " : end;
    const ExpectedRead ours = OurRead(spelled);
    const ExpectedRead glibc = GlibcReads(spelled, 1)[0];
    if (built) {
      ASSERT_EQ(GotBits(expected | (negative ? 0x8000000000000000u : 0), ours.consumedAfter), ours) << spelled;
    }
    if (ours != glibc) {
      ASSERT_TRUE(GlibcMisroundsSubnormal(glibc, ours))
          << spelled << "\n glibc " << testing::PrintToString(glibc) << "\n ours  " << testing::PrintToString(ours);
    }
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
    // Any double of a magnitude that the printer scales by 10^6 in 64 bits
    // (below 9e12), and just beyond.
    const double mantissa = static_cast<double>(random() >> 11);
    values.push_back(std::ldexp(mantissa, -53 - static_cast<int>(random() % 80) + static_cast<int>(random() % 97)));
    values.push_back(std::nextafter(9.0e12, i % 2 == 0 ? 0.0 : 1e13) * (i % 3 == 0 ? -1 : 1));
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
