#include "numbers/number_text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace quarvel {

namespace {

// The C locale's classes; the program never sets another locale, and value
// files must read the same whatever locale a platform would start in.
bool IsSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(int c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int Lower(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// glibc's strtod gives "nan" the default quiet NaN, and "-nan" the same with
// its sign bit set.
constexpr std::uint64_t kNanBits = 0x7FF8000000000000u;
constexpr std::uint64_t kSignBit = 0x8000000000000000u;

// Where exponents and places stop counting: no file holds 2^50 digits, and
// at a tenth of this any value is infinite or zero.
constexpr std::int64_t kFar = std::int64_t{1} << 50;

template <bool kHex>
std::uint8_t DigitValue(unsigned char c) {
  return static_cast<std::uint8_t>(!kHex || c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
}

}  // namespace

int ValueScanner::Refill() {
  if (callRanDry_ || ended_) {
    callRanDry_ = true;
    return kNoByte;
  }
  const unsigned char* first = nullptr;
  const unsigned char* last = nullptr;
  switch (source_->Refill(&first, &last)) {
    case ByteSource::Fill::kBytes:
      consumedBefore_ += static_cast<std::uint64_t>(end_ - block_);
      block_ = first;
      next_ = first;
      end_ = last;
      return *next_++;
    case ByteSource::Fill::kEnd:
      ended_ = true;
      break;
    case ByteSource::Fill::kFailed:
      readFailed_ = true;
      break;
  }
  callRanDry_ = true;
  return kNoByte;
}

bool ValueScanner::ReadPlainDecimal(bool negative, double* value) {
  const unsigned char* p = next_ - 1;
  const unsigned char* const end = end_;
  // Up to 19 digits fit in 64 bits; more only wrap, and are refused below.
  // One unsigned comparison tells a digit.
  std::uint64_t digits = 0;
  const unsigned char* const first = p;
  unsigned digit;
  for (; p != end && (digit = static_cast<unsigned>(*p) - '0') < 10; ++p) digits = digits * 10 + digit;
  std::ptrdiff_t count = p - first;
  std::ptrdiff_t fraction = 0;
  if (p != end && *p == '.') {
    const unsigned char* const point = ++p;
    for (; p != end && (digit = static_cast<unsigned>(*p) - '0') < 10; ++p) digits = digits * 10 + digit;
    fraction = p - point;
    count += fraction;
  }
  // What ends the number must be seen, and be no part of a longer one.
  if (p == end || !IsSpace(*p) || count == 0) return false;
  // Both the digits and the power of ten are doubles exactly, so the one
  // division rounds the exact quotient once: the correctly rounded value.
  if (count > 19 || digits > (std::uint64_t{1} << 53) || fraction > kLargestExactPowerOfTen) return false;
  const double magnitude = static_cast<double>(digits) / kExactPowersOfTen[fraction];
  *value = negative ? -magnitude : magnitude;
  next_ = p;  // the white space stays, as glibc leaves it
  return true;
}

bool ValueScanner::GetLetter(char lower) {
  const int c = Get();
  return c != kNoByte && Lower(c) == lower;
}

template <bool kHex>
void ValueScanner::TakeDigits(bool afterPoint) {
  const auto isDigit = [](unsigned char c) { return kHex ? IsHexDigit(c) : IsDigit(c); };
  // Locals, not members, in the loops: a store through the digit buffer may
  // alias anything, and would make the compiler reload each of them.
  const unsigned char* p = next_;
  const unsigned char* const end = end_;
  std::size_t kept = kept_;
  if (kept == 0) {
    // Zeros before the first significant digit weigh nothing before the
    // point, and move the point a place to the left after it.
    const unsigned char* const zeros = p;
    while (p != end && *p == '0') ++p;
    if (afterPoint) place_ -= p - zeros;
  }
  const unsigned char* const significant = p;
  const unsigned char* const keptEnd =
      p + std::min<std::size_t>(static_cast<std::size_t>(end - p), kKeptDecimalDigits - kept);
  for (; p != keptEnd && isDigit(*p); ++p) digits_[kept++] = DigitValue<kHex>(*p);
  bool droppedNonzero = droppedNonzero_;
  for (; p != end && isDigit(*p); ++p) droppedNonzero |= *p != '0';
  if (!afterPoint) place_ += p - significant;
  kept_ = kept;
  droppedNonzero_ = droppedNonzero;
  next_ = p;
}

ValueScanner::Result ValueScanner::Next(double* value) {
  callRanDry_ = false;
  int c;
  do {
    c = Get();
  } while (IsSpace(c));
  if (c == kNoByte) return Result::kEnd;

  // From here on a mismatch keeps the character that showed it: glibc puts
  // back only the one character after a complete number.
  bool negative = false;
  if (c == '-' || c == '+') {
    negative = c == '-';
    c = Get();
    if (c == kNoByte) return Result::kNotConverted;
  }

  if ((IsDigit(c) || c == '.') && ReadPlainDecimal(negative, value)) {
    ++plainDecimals_;
    return Result::kConverted;
  }
  return ReadAnyOther(c, negative, value);
}

// Apart from Next, so that the usual value does not pay for what this needs
// (registers saved, room on the stack, its guard).
ValueScanner::Result ValueScanner::ReadAnyOther(int c, bool negative, double* value) {
  if (Lower(c) == 'n') {
    // "nan" and nothing more: this glibc reads no "nan(...)" payload, so a
    // '(' after it is the next read's problem.
    if (!GetLetter('a') || !GetLetter('n')) return Result::kNotConverted;
    *value = std::bit_cast<double>(negative ? kNanBits | kSignBit : kNanBits);
    return Result::kConverted;
  }
  if (Lower(c) == 'i') {
    if (!GetLetter('n') || !GetLetter('f')) return Result::kNotConverted;
    // "inf" is complete; an 'i' after it commits to "infinity", so that
    // "infinitx" is no number at all.
    c = Get();
    if (Lower(c) == 'i') {
      if (!GetLetter('n') || !GetLetter('i') || !GetLetter('t') || !GetLetter('y')) {
        return Result::kNotConverted;
      }
    } else {
      Unget(c);
    }
    const double infinity = std::numeric_limits<double>::infinity();
    *value = negative ? -infinity : infinity;
    return Result::kConverted;
  }

  // Digits, one point, then an exponent mark once a digit has been seen and a
  // sign right after it: everything that may still become a number is taken,
  // so "1e+" is consumed whole although only "1" converts. Only what decides
  // the value is kept, so that a word of any length takes the same room.
  kept_ = 0;
  droppedNonzero_ = false;
  place_ = 0;
  bool hex = false;
  bool gotDigit = false;
  bool gotPoint = false;
  if (c == '0') {
    c = Get();
    if (Lower(c) == 'x') {
      hex = true;
      c = Get();
    } else {
      gotDigit = true;  // a leading zero, of no weight
    }
  }
  for (;; c = Get()) {
    if (IsDigit(c) || (hex && IsHexDigit(c))) {
      gotDigit = true;
      --next_;  // read again with the rest of its run
      if (hex) {
        TakeDigits<true>(gotPoint);
      } else {
        TakeDigits<false>(gotPoint);
      }
    } else if (c == '.' && !gotPoint) {
      gotPoint = true;
    } else {
      break;
    }
  }
  std::int64_t exponent = 0;
  if (gotDigit && Lower(c) == (hex ? 'p' : 'e')) {
    c = Get();
    const bool negativeExponent = c == '-';
    if (c == '-' || c == '+') c = Get();
    for (; IsDigit(c); c = Get()) exponent = std::min(exponent * 10 + (c - '0'), kFar);
    if (negativeExponent) exponent = -exponent;
  }
  Unget(c);
  // No digit: "." is nothing, "0x." is the "0" before the x; "0x" is nothing.
  if (!gotDigit && !(hex && gotPoint)) return Result::kNotConverted;

  // Correctly rounded. glibc 2.36 is not, in one corner that later glibc
  // mended: a value just above halfway between two subnormals, which takes
  // 54 exact bits to write (14 hex digits, or some 750 decimal ones), goes
  // to the even neighbour instead of the nearer one.
  const SignificantDigits digits{digits_, kept_, droppedNonzero_};
  const std::int64_t place = std::clamp(place_, -kFar, kFar);
  const double magnitude = hex ? HexToDouble(digits, 4 * place + exponent) : DecimalToDouble(digits, place + exponent);
  *value = negative ? -magnitude : magnitude;
  return Result::kConverted;
}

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
