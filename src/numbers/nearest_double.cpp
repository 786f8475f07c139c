#include "numbers/nearest_double.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>

namespace quarvel {

namespace {

constexpr std::uint64_t kInfinityBits = 0x7FF0000000000000u;
constexpr std::uint64_t kHidden = std::uint64_t{1} << 52;  // the implicit leading bit
constexpr std::int64_t kLowestUnit = -1074;                // the last bit of a subnormal
constexpr std::int64_t kHighestUnit = 971;                 // the last bit of the largest double

// The double mantissa x 2^unit, for a mantissa of at most 2^53 that is at
// least 2^52 unless unit is the subnormals' own. Exponent and mantissa are
// added rather than joined, so that a mantissa rounded up to 2^53 (or a
// subnormal one to 2^52) carries into the exponent, up to infinity.
double Assemble(std::uint64_t mantissa, std::int64_t unit) {
  if (unit > kHighestUnit) return std::numeric_limits<double>::infinity();
  const std::uint64_t bits = (static_cast<std::uint64_t>(unit - kLowestUnit) << 52) + mantissa;
  return std::bit_cast<double>(std::min(bits, kInfinityBits));
}

// The full product of two 64-bit numbers, from 32-bit halves: no 128-bit type
// or multiplication intrinsic is available on every target.
struct Product128 {
  std::uint64_t high;
  std::uint64_t low;
};

constexpr Product128 Multiply(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t aLow = a & 0xFFFFFFFFu;
  const std::uint64_t aHigh = a >> 32;
  const std::uint64_t bLow = b & 0xFFFFFFFFu;
  const std::uint64_t bHigh = b >> 32;
  const std::uint64_t lowLow = aLow * bLow;
  const std::uint64_t lowHigh = aLow * bHigh;
  const std::uint64_t highLow = aHigh * bLow;
  const std::uint64_t middle = (lowLow >> 32) + (lowHigh & 0xFFFFFFFFu) + (highLow & 0xFFFFFFFFu);
  return {aHigh * bHigh + (lowHigh >> 32) + (highLow >> 32) + (middle >> 32), middle << 32 | (lowLow & 0xFFFFFFFFu)};
}

// ---------------------------------------------------------------------------
// Powers of five as 128-bit binary floating point, truncated:
// high:low x 2^exponent <= 5^q < (high:low + 1) x 2^exponent, with the top
// bit of high set. Worked out by the compiler from exact integers, so that
// no digit of them is copied from anywhere.

// The powers that w x 10^q needs: from 19 digits ending at 10^-342 (below
// 10^-324 every value is zero) to one digit at 10^308 (from 10^309 on every
// value is infinite).
constexpr int kLowestPower = -342;
constexpr int kHighestPower = 308;

struct PowerOfFive {
  std::uint64_t high;
  std::uint64_t low;
  std::int32_t exponent;
  bool exact;  // the truncation lost nothing (5^0 to 5^55)
};

// Just enough of an unsigned integer to build the table at compile time:
// 2^1100 / 5^342 still has more than 128 bits.
struct TableInteger {
  static constexpr int kLimbs = 36;
  std::uint32_t limb[kLimbs] = {};
  int size = 0;  // limbs in use; the top one is nonzero

  constexpr int BitLength() const { return size == 0 ? 0 : 32 * (size - 1) + std::bit_width(limb[size - 1]); }
  // Bits [from, from + 32), bits below 0 counting as zero.
  constexpr std::uint32_t Bits32(int from) const {
    std::uint64_t word = 0;
    for (int i = 1; i >= 0; --i) {
      const int at = (from >= 0 ? from / 32 : (from - 31) / 32) + i;
      word = word << 32 | (at >= 0 && at < size ? limb[at] : 0u);
    }
    const int shift = from - 32 * (from >= 0 ? from / 32 : (from - 31) / 32);
    return static_cast<std::uint32_t>(word >> shift);
  }
  constexpr bool AnyBelow(int bit) const {
    for (int i = 0; i < size && 32 * i < bit; ++i) {
      const std::uint32_t mask = 32 * (i + 1) <= bit ? 0xFFFFFFFFu : (std::uint32_t{1} << (bit - 32 * i)) - 1;
      if ((limb[i] & mask) != 0) return true;
    }
    return false;
  }
  constexpr void MultiplyBy5() {
    std::uint64_t carry = 0;
    for (int i = 0; i < size; ++i) {
      carry += std::uint64_t{limb[i]} * 5;
      limb[i] = static_cast<std::uint32_t>(carry);
      carry >>= 32;
    }
    if (carry != 0) limb[size++] = static_cast<std::uint32_t>(carry);
  }
  constexpr void DivideBy5() {
    std::uint64_t rest = 0;
    for (int i = size - 1; i >= 0; --i) {
      rest = rest << 32 | limb[i];
      limb[i] = static_cast<std::uint32_t>(rest / 5);
      rest %= 5;
    }
    while (size > 0 && limb[size - 1] == 0) --size;
  }
  // The top 128 bits, and the exponent of their last bit.
  constexpr PowerOfFive Top128(int exponentOffset) const {
    const int from = BitLength() - 128;
    return {std::uint64_t{Bits32(from + 96)} << 32 | Bits32(from + 64),
            std::uint64_t{Bits32(from + 32)} << 32 | Bits32(from), from + exponentOffset, !AnyBelow(from)};
  }
};

constexpr std::array<PowerOfFive, kHighestPower - kLowestPower + 1> MakePowersOfFive() {
  std::array<PowerOfFive, kHighestPower - kLowestPower + 1> table{};
  TableInteger power;  // 5^q
  power.limb[0] = 1;
  power.size = 1;
  for (int q = 0; q <= kHighestPower; ++q) {
    if (q > 0) power.MultiplyBy5();
    table[q - kLowestPower] = power.Top128(0);
  }
  // floor(2^1100 / 5^-q): each division by 5 rounds down, and the floor of a
  // floor is the floor of the exact quotient. No negative power is a binary
  // fraction, so none is exact.
  constexpr int kScale = 1100;
  TableInteger reciprocal;
  reciprocal.limb[kScale / 32] = std::uint32_t{1} << (kScale % 32);
  reciprocal.size = kScale / 32 + 1;
  for (int q = -1; q >= kLowestPower; --q) {
    reciprocal.DivideBy5();
    table[q - kLowestPower] = reciprocal.Top128(-kScale);
    table[q - kLowestPower].exact = false;
  }
  return table;
}

constexpr auto kPowersOfFive = MakePowersOfFive();

constexpr const PowerOfFive& PowerOfFiveEntry(int q) { return kPowersOfFive[q - kLowestPower]; }
static_assert(PowerOfFiveEntry(0).high == std::uint64_t{1} << 63 && PowerOfFiveEntry(0).exponent == -127 &&
              PowerOfFiveEntry(0).exact);
static_assert(PowerOfFiveEntry(55).exact && !PowerOfFiveEntry(56).exact);
static_assert(PowerOfFiveEntry(-1).high == 0xCCCCCCCCCCCCCCCCu && PowerOfFiveEntry(-1).low == 0xCCCCCCCCCCCCCCCCu &&
              PowerOfFiveEntry(-1).exponent == -130);

// ---------------------------------------------------------------------------
// A 256-bit unsigned integer, for the product of 64 and 128 bits with its
// error added, rounded at any bit.
struct Wide {
  std::uint64_t word[4] = {};  // least significant first

  static Wide Bit(int at) {
    Wide x;
    x.word[at / 64] = std::uint64_t{1} << (at % 64);
    return x;
  }
  Wide operator+(const Wide& other) const {
    Wide sum;
    std::uint64_t carry = 0;
    for (int i = 0; i < 4; ++i) {
      const std::uint64_t partial = word[i] + carry;
      carry = partial < carry ? 1 : 0;
      sum.word[i] = partial + other.word[i];
      carry += sum.word[i] < partial ? 1 : 0;
    }
    return sum;
  }
  // The bits from bit `from` up, which the caller knows to fit in 64.
  std::uint64_t From(int from) const {
    const int at = from / 64;
    const int shift = from % 64;
    const std::uint64_t upper = at + 1 < 4 ? word[at + 1] : 0;
    return shift == 0 ? word[at] : word[at] >> shift | upper << (64 - shift);
  }
  // Whether the bits below bit `below` are exactly 2^(below - 1).
  bool LowBitsAreHalf(int below) const {
    const Wide half = Bit(below - 1);
    for (int i = 0; i < 4; ++i) {
      const int lowest = 64 * i;
      const std::uint64_t mask = below >= lowest + 64 ? ~std::uint64_t{0}
                                 : below <= lowest    ? 0
                                                      : (std::uint64_t{1} << (below - lowest)) - 1;
      if ((word[i] & mask) != half.word[i]) return false;
    }
    return true;
  }
};

// Rounds x at bit `at` (at >= 1): the bits from `at` up, plus one when the
// bits below are more than half of it. Halfway is left to the caller.
std::uint64_t RoundedFrom(const Wide& x, int at) { return (x + Wide::Bit(at - 1)).From(at); }

// ---------------------------------------------------------------------------
// Exact comparison for the numbers whose rounding the 128-bit powers cannot
// settle: those within about 2^-60 of a halfway point, and those with more
// than 19 digits near one.

class BigInteger {
 public:
  // D x 10^q against (2m + 1) x 2^e needs at most 2,670 bits: D below
  // 10^801, 5^1124 (q >= -1124) times 2^55, each side shifted to meet the
  // other, which it is near.
  static constexpr int kLimbs = 96;

  void Set(std::uint64_t value) {
    limb_[0] = static_cast<std::uint32_t>(value);
    limb_[1] = static_cast<std::uint32_t>(value >> 32);
    size_ = limb_[1] != 0 ? 2 : limb_[0] != 0 ? 1 : 0;
  }

  void MultiplyAdd(std::uint32_t factor, std::uint32_t addend) {
    std::uint64_t carry = addend;
    for (int i = 0; i < size_; ++i) {
      carry += std::uint64_t{limb_[i]} * factor;
      limb_[i] = static_cast<std::uint32_t>(carry);
      carry >>= 32;
    }
    if (carry != 0 && size_ < kLimbs) limb_[size_++] = static_cast<std::uint32_t>(carry);
  }

  void MultiplyByPowerOfFive(std::int64_t power) {
    constexpr std::uint32_t kFiveTo13 = 1220703125;  // the largest power of five in 32 bits
    for (; power >= 13; power -= 13) MultiplyAdd(kFiveTo13, 0);
    std::uint32_t rest = 1;
    for (; power > 0; --power) rest *= 5;
    MultiplyAdd(rest, 0);
  }

  void ShiftLeft(std::int64_t bits) {
    if (size_ == 0) return;
    const int limbs = static_cast<int>(std::min<std::int64_t>(bits / 32, kLimbs));
    const int shift = static_cast<int>(bits % 32);
    const int size = std::min(size_ + limbs + 1, kLimbs);
    for (int i = size - 1; i >= 0; --i) {
      const int from = i - limbs;
      const std::uint64_t pair = (from >= 0 && from < size_ ? std::uint64_t{limb_[from]} << 32 : 0) |
                                 (from >= 1 && from - 1 < size_ ? limb_[from - 1] : 0u);
      limb_[i] = static_cast<std::uint32_t>(pair >> (32 - shift));
    }
    size_ = size;
    while (size_ > 0 && limb_[size_ - 1] == 0) --size_;
  }

  friend int Compare(const BigInteger& a, const BigInteger& b) {
    if (a.size_ != b.size_) return a.size_ < b.size_ ? -1 : 1;
    for (int i = a.size_ - 1; i >= 0; --i) {
      if (a.limb_[i] != b.limb_[i]) return a.limb_[i] < b.limb_[i] ? -1 : 1;
    }
    return 0;
  }

 private:
  std::array<std::uint32_t, kLimbs> limb_{};
  int size_ = 0;
};

// The nearest double to digits x 10^power, given a mantissa and unit at or
// below its rounding (mantissa x 2^unit <= the value, less than two units
// away): the halfway point above is passed while the value lies beyond it.
double SettleByComparison(const SignificantDigits& digits, std::int64_t power, std::uint64_t mantissa,
                          std::int64_t unit) {
  // value = D x 10^power = D x 5^power x 2^power: the integer on the left
  // of the comparison, D x 5^power, and on the right (2m + 1) x 5^-power.
  BigInteger scaled;
  scaled.Set(0);
  std::size_t i = 0;
  for (; i + 9 <= digits.count; i += 9) {
    std::uint32_t chunk = 0;
    for (std::size_t k = i; k < i + 9; ++k) chunk = chunk * 10 + digits.digits[k];
    scaled.MultiplyAdd(1000000000, chunk);
  }
  for (; i < digits.count; ++i) scaled.MultiplyAdd(10, digits.digits[i]);
  if (digits.restNonzero) {
    // Any digit that is not zero stands for them all: no halfway point falls
    // between the kept digits followed by zeros and followed by a 1 (it
    // would need more than kKeptDecimalDigits digits).
    scaled.MultiplyAdd(10, 1);
    --power;
  }
  if (power > 0) scaled.MultiplyByPowerOfFive(power);
  for (;;) {
    BigInteger left = scaled;
    BigInteger halfway;
    halfway.Set(2 * mantissa + 1);
    if (power < 0) halfway.MultiplyByPowerOfFive(-power);
    // Both sides as integers times 2^min(power, unit - 1).
    if (power > unit - 1) {
      left.ShiftLeft(power - (unit - 1));
    } else {
      halfway.ShiftLeft(unit - 1 - power);
    }
    const int order = Compare(left, halfway);
    if (order < 0) break;
    if (order == 0) {
      mantissa += mantissa & 1;
      break;
    }
    if (++mantissa == 2 * kHidden) {
      mantissa = kHidden;
      ++unit;
    }
    if (unit > kHighestUnit) break;
  }
  return Assemble(mantissa, unit);
}

// Eight digit values, the first the most significant, as one number: put
// into one word in an order of our own (whatever the machine's), then pairs,
// fours and the two halves joined by one multiplication each instead of a
// chain of eight.
std::uint64_t EightDigits(const std::uint8_t* d) {
  std::uint64_t v = std::uint64_t{d[0]} | std::uint64_t{d[1]} << 8 | std::uint64_t{d[2]} << 16 |
                    std::uint64_t{d[3]} << 24 | std::uint64_t{d[4]} << 32 | std::uint64_t{d[5]} << 40 |
                    std::uint64_t{d[6]} << 48 | std::uint64_t{d[7]} << 56;
  v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFu;
  v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFu;
  return (v * 10000 + (v >> 32)) & 0xFFFFFFFFu;
}

std::uint64_t LeadingDigits(const SignificantDigits& digits, std::size_t count) {
  std::uint64_t value = 0;
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) value = value * 100000000 + EightDigits(digits.digits + i);
  for (; i < count; ++i) value = value * 10 + digits.digits[i];
  return value;
}

}  // namespace

bool ExactDecimalToDouble(std::uint64_t w, int q, double* value) {
  if (w > kHidden * 2) return false;
  if (q < -kLargestExactPowerOfTen || q > kLargestExactPowerOfTen) return false;
  const auto exact = static_cast<double>(w);
  *value = q >= 0 ? exact * kExactPowersOfTen[q] : exact / kExactPowersOfTen[-q];
  return true;
}

double DecimalToDouble(const SignificantDigits& given, std::int64_t exponent) {
  SignificantDigits digits = given;
  // Zeros at the end weigh nothing unless a nonzero digit came after them.
  if (!digits.restNonzero) {
    while (digits.count > 0 && digits.digits[digits.count - 1] == 0) --digits.count;
  }
  if (digits.count == 0) return 0.0;
  // The value lies in [10^(exponent - 1), 10^exponent).
  if (exponent > 309) return std::numeric_limits<double>::infinity();
  if (exponent < -323) return 0.0;  // below 10^-324, less than half the smallest subnormal

  // Up to 19 digits make an integer w, the value w x 10^q.
  const std::size_t taken = std::min<std::size_t>(digits.count, 19);
  const std::uint64_t w = LeadingDigits(digits, taken);
  const bool truncated = digits.count > taken || digits.restNonzero;
  const auto q = static_cast<int>(exponent - static_cast<std::int64_t>(taken));

  // Where w and 10^|q| are both doubles, one operation rounds the exact
  // result once.
  double value;
  if (!truncated && ExactDecimalToDouble(w, q, &value)) return value;

  // w x 5^q x 2^q from the 128-bit power: the product P of w (shifted to a
  // top bit of 2^63) and the table's mantissa is below the exact one by
  // less than `error` (of P's units): under 2^64 for the power's
  // truncation, under 2^(shift + 128) for the digits after w. Where both
  // ends round alike, so does the value.
  const PowerOfFive& power = PowerOfFiveEntry(q);
  const int shift = std::countl_zero(w);
  const std::uint64_t normalized = w << shift;
  const Product128 low = Multiply(normalized, power.low);
  const Product128 high = Multiply(normalized, power.high);
  Wide product;
  product.word[0] = low.low;
  product.word[1] = low.high + high.low;
  product.word[2] = high.high + (product.word[1] < low.high ? 1 : 0);
  const int top = (product.word[2] >> 63) != 0 ? 191 : 190;  // P >= 2^190
  // P's bit `at` is worth 2^unit (P x 2^(exponent - shift) being w x 5^q):
  // the last of 53 bits, or of a subnormal.
  int at = top - 52;
  std::int64_t unit = at + power.exponent - shift + q;
  if (unit < kLowestUnit) {
    at = static_cast<int>(
        std::min<std::int64_t>(at + (kLowestUnit - unit), 200));  // from 195 on, all of P is below half
    unit = kLowestUnit;
  }
  const bool exact = power.exact && !truncated;
  if (at > 128 && at < 192) {
    // The unit within P's top word, as for every normal value: P's bits
    // under it are `rest` x 2^128 and then the two lower words, and the
    // error, 2^64 and 2^(shift + 128) at most, is under `spread` x 2^128.
    const int under = at - 128;
    const std::uint64_t mantissa = product.word[2] >> under;
    const std::uint64_t rest = product.word[2] & ((std::uint64_t{1} << under) - 1);
    const std::uint64_t half = std::uint64_t{1} << (under - 1);
    const bool restIsAll = (product.word[1] | product.word[0]) == 0;
    if (exact) {
      // Exactly halfway goes to even.
      const bool up = rest > half || (rest == half && (!restIsAll || (mantissa & 1) != 0));
      return Assemble(mantissa + (up ? 1 : 0), unit);
    }
    const std::uint64_t spread = 1 + (truncated ? std::uint64_t{1} << shift : 0);
    if (rest + 1 + spread <= half) return Assemble(mantissa, unit);
    if ((rest > half || (rest == half && !restIsAll)) && rest + 1 + spread <= 2 * half) {
      return Assemble(mantissa + 1, unit);
    }
  }
  Wide error;
  if (!power.exact) error.word[1] = 1;
  if (truncated) error = error + Wide::Bit(128 + shift);
  const std::uint64_t rounded = RoundedFrom(product, at);
  const bool halfway = product.LowBitsAreHalf(at);
  if (exact) return Assemble(halfway && (rounded & 1) != 0 ? rounded - 1 : rounded, unit);
  if (!halfway && RoundedFrom(product + error, at) == rounded) return Assemble(rounded, unit);
  // P's own bits from `at` up are at or below the value's, and less than one
  // unit away.
  return SettleByComparison(digits, exponent - static_cast<std::int64_t>(digits.count), product.From(at), unit);
}

double HexToDouble(const SignificantDigits& digits, std::int64_t exponent) {
  // Sixteen digits fill 64 bits, far more than the 53 kept; the rest only
  // decide a halfway case by being nonzero.
  const std::size_t taken = std::min<std::size_t>(digits.count, 16);
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < taken; ++i) bits = bits << 4 | digits.digits[i];
  bool sticky = digits.restNonzero;
  for (std::size_t i = taken; i < digits.count && !sticky; ++i) sticky = digits.digits[i] != 0;
  if (bits == 0) return 0.0;
  // The value: bits x 2^lowest, plus less than 2^lowest when sticky.
  const std::int64_t lowest = exponent - 4 * static_cast<std::int64_t>(taken);
  const std::int64_t highest = lowest + std::bit_width(bits) - 1;
  if (highest > 1023) return std::numeric_limits<double>::infinity();
  if (highest < kLowestUnit - 2) return 0.0;  // below 2^-1075, half the smallest subnormal
  const std::int64_t unit = std::max(highest - 52, kLowestUnit);
  const std::int64_t drop = unit - lowest;  // at most 64 + 2 here
  if (drop <= 0) return Assemble(bits << -drop, unit);
  if (drop > 64) return 0.0;  // all 64 bits below half a unit
  const std::uint64_t kept = drop == 64 ? 0 : bits >> drop;
  const std::uint64_t rest = drop == 64 ? bits : bits & ((std::uint64_t{1} << drop) - 1);
  const std::uint64_t half = std::uint64_t{1} << (drop - 1);
  const bool up = rest > half || (rest == half && (sticky || (kept & 1) != 0));
  return Assemble(kept + (up ? 1 : 0), unit);
}

}  // namespace quarvel
