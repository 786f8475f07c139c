#include "numbers/value_scanner.h"

#include <algorithm>
#include <bit>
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
    case ScannerInput::Fill::kBytes:
      consumedBefore_ += static_cast<std::uint64_t>(end_ - block_);
      block_ = first;
      next_ = first;
      end_ = last;
      return *next_++;
    case ScannerInput::Fill::kEnd:
      ended_ = true;
      break;
    case ScannerInput::Fill::kFailed:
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

}  // namespace quarvel
