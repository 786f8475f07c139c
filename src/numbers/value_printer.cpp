#include "numbers/value_printer.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace quarvel {

bool ScaledByMillionFromProduct(double magnitude, std::uint64_t* scaled) {
  // The product rounded to a double lies within half its last place of the
  // exact one: at most product x 2^-53 (a subnormal one, further off by
  // that measure, is 0 either way). Where its fraction lies further than
  // twice that from a half, both round to the same whole number. The
  // comparisons are false for NaN.
  const double product = magnitude * 1e6;
  if (!(product < 0x1p52)) return false;
  // Signed, which every machine converts in one step.
  const auto whole = static_cast<std::int64_t>(product);
  const double fraction = product - static_cast<double>(whole);
  if (!(std::fabs(fraction - 0.5) > product * 0x1p-52)) return false;
  *scaled = static_cast<std::uint64_t>(whole) + (fraction > 0.5 ? 1 : 0);
  return true;
}

namespace {

// The magnitude times 10^6, rounded to a whole number as printf rounds the
// exact value (halfway to even), where that is below 2^63: most values ever
// printed, in a few dozen steps instead of the general conversion's hundreds.
// A finite double is m x 2^e with m below 2^53, so m x 10^6 is below 2^73:
// it is formed exactly in two words and shifted once, where the rounded
// product does not decide first.
bool ScaledByMillion(double magnitude, std::uint64_t* scaled) {
  constexpr std::uint64_t kMillion = 1000000;
  if (!(magnitude < 9.0e12)) return false;  // NaN and infinities too
  if (ScaledByMillionFromProduct(magnitude, scaled)) return true;
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(magnitude);
  const int field = static_cast<int>(bits >> 52);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  const std::uint64_t m = field == 0 ? fraction : fraction | std::uint64_t{1} << 52;
  const int e = (field == 0 ? 1 : field) - 1075;
  if (e >= 0) {
    *scaled = (m << e) * kMillion;
    return true;
  }
  const int k = -e;  // the product is divided by 2^k
  if (k >= 74) {     // below a half: m x 10^6 < 2^73 <= 2^(k - 1)
    *scaled = 0;
    return true;
  }
  const std::uint64_t low = (m & 0xFFFFFFFF) * kMillion;   // below 2^52
  const std::uint64_t high = (m >> 32) * kMillion;         // below 2^41
  std::uint64_t lo = (high << 32) + low;
  const std::uint64_t hi = (high >> 32) + (lo < low ? 1 : 0);
  std::uint64_t quotient;
  bool above;  // the remainder is more than a half
  bool half;   // exactly a half
  if (k < 64) {
    quotient = (lo >> k) | (hi << (64 - k));
    const std::uint64_t remainder = lo & ((std::uint64_t{1} << k) - 1);
    const std::uint64_t halfway = std::uint64_t{1} << (k - 1);
    above = remainder > halfway;
    half = remainder == halfway;
  } else {
    quotient = hi >> (k - 64);
    const std::uint64_t remainderHigh = k == 64 ? 0 : hi & ((std::uint64_t{1} << (k - 64)) - 1);
    // A half is 2^(k - 1): 2^63 in the low word for k = 64, else a bit of the high word.
    const std::uint64_t halfHigh = k == 64 ? 0 : std::uint64_t{1} << (k - 65);
    const std::uint64_t halfLow = k == 64 ? std::uint64_t{1} << 63 : 0;
    above = remainderHigh > halfHigh || (remainderHigh == halfHigh && lo > halfLow);
    half = remainderHigh == halfHigh && lo == halfLow;
  }
  *scaled = quotient + ((above || (half && (quotient & 1) != 0)) ? 1 : 0);
  return true;
}

// "00" to "99", for writing two digits at a time.
constexpr auto kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (unsigned i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

void WritePair(unsigned value, char* out) { std::memcpy(out, kDigitPairs.data() + 2 * value, 2); }

// 10^0 to 10^19, every power of ten a 64-bit word holds.
constexpr auto kPowersOfTen = [] {
  std::array<std::uint64_t, 20> powers{};
  std::uint64_t power = 1;
  for (std::uint64_t& entry : powers) {
    entry = power;
    power *= 10;
  }
  return powers;
}();

// The decimal digits of a value (one for 0): from its bits (1233 / 4096 is
// just above log10(2)) one too few at most, which one comparison mends.
std::size_t DecimalLength(std::uint64_t value) {
  const std::uint64_t nonzero = value | 1;
  const std::size_t guess = static_cast<std::size_t>(std::bit_width(nonzero)) * 1233 >> 12;
  return guess + (nonzero >= kPowersOfTen[guess] ? 1 : 0);
}

// scaled / 10^6 with six decimals; returns the end.
char* WriteFixed6(std::uint64_t scaled, char* out) {
  std::uint64_t whole = scaled / 1000000;
  const auto fraction = static_cast<unsigned>(scaled % 1000000);
  char* end = out + DecimalLength(whole);
  char* next = end;
  while (whole >= 100) {
    next -= 2;
    WritePair(static_cast<unsigned>(whole % 100), next);
    whole /= 100;
  }
  if (whole >= 10) {
    WritePair(static_cast<unsigned>(whole), next - 2);
  } else {
    next[-1] = static_cast<char>('0' + whole);
  }
  *end++ = '.';
  // The six decimals two at a time: fraction x 429497 (2^32 / 10^4, rounded
  // up) holds the first two above its low 32 bits, and in them the rest as a
  // share of 2^32, which each multiplication by 100 moves up by two digits.
  // Exact for every fraction below 10^6; the tests print them all.
  std::uint64_t pairs = std::uint64_t{fraction} * 429497;
  WritePair(static_cast<unsigned>(pairs >> 32), end);
  pairs = (pairs & 0xFFFFFFFF) * 100;
  WritePair(static_cast<unsigned>(pairs >> 32), end + 2);
  pairs = (pairs & 0xFFFFFFFF) * 100;
  WritePair(static_cast<unsigned>(pairs >> 32), end + 4);
  return end + 6;
}

}  // namespace

std::size_t FormatFixed6(double value, char* out) {
  // The usual value first: the short way refuses NaN and the infinities.
  std::uint64_t scaled;
  if (ScaledByMillion(std::fabs(value), &scaled)) {
    char* next = out;
    if (std::signbit(value)) *next++ = '-';
    return static_cast<std::size_t>(WriteFixed6(scaled, next) - out);
  }
  const char* word = nullptr;
  if (std::isnan(value)) {
    word = std::signbit(value) ? "-nan" : "nan";
  } else if (std::isinf(value)) {
    word = value < 0 ? "-inf" : "inf";
  }
  if (word != nullptr) {
    const std::size_t length = std::strlen(word);
    std::memcpy(out, word, length);
    return length;
  }
  // Exact: every digit of the binary value, rounded once, halfway to even.
  const std::to_chars_result written =
      std::to_chars(out, out + kFixed6MaxLength, value, std::chars_format::fixed, 6);
  return static_cast<std::size_t>(written.ptr - out);
}

DecimalText::DecimalText(long long value, std::size_t width) {
  // The magnitude as unsigned, so that the most negative value has one too.
  unsigned long long magnitude = value < 0 ? 0 - static_cast<unsigned long long>(value)
                                           : static_cast<unsigned long long>(value);
  char* first = text_ + sizeof text_;
  do {
    *--first = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--first = '-';
  if (width > sizeof text_) width = sizeof text_;
  while (static_cast<std::size_t>(text_ + sizeof text_ - first) < width) *--first = ' ';
  length_ = static_cast<std::size_t>(text_ + sizeof text_ - first);
}

}  // namespace quarvel
