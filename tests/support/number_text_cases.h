// What glibc's fscanf "%lf" makes of quirky value texts, read after read:
// the literal expectations of number_text_test, and the inputs that
// number_text_glibc_test replays through glibc itself where it runs on it.
// Every expectation here was taken from glibc 2.36.
#pragma once

#include <bit>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "numbers/number_text.h"

namespace quarvel_test {

using ScanResult = quarvel::ValueScanner::Result;

struct ExpectedRead {
  ScanResult result;
  std::uint64_t bits;         // the double's bits, for kConverted only
  std::uint64_t consumedAfter;  // bytes consumed once the read is done
};

struct ScanCase {
  const char* name;
  std::string text;
  std::vector<ExpectedRead> reads;  // every read up to kEnd, or a few that stay stuck
};

inline bool operator==(const ExpectedRead& a, const ExpectedRead& b) {
  return a.result == b.result && a.bits == b.bits && a.consumedAfter == b.consumedAfter;
}

inline void PrintTo(const ExpectedRead& read, std::ostream* os) {
  static const char* const kNames[] = {"converted", "no number", "end"};
  *os << kNames[static_cast<int>(read.result)] << " bits " << std::hex << read.bits << std::dec << " at "
      << read.consumedAfter;
}

constexpr std::uint64_t Bits(double value) { return std::bit_cast<std::uint64_t>(value); }

inline ExpectedRead Got(double value, std::uint64_t at) { return {ScanResult::kConverted, Bits(value), at}; }
inline ExpectedRead GotBits(std::uint64_t bits, std::uint64_t at) { return {ScanResult::kConverted, bits, at}; }
inline ExpectedRead NoNumber(std::uint64_t at) { return {ScanResult::kNotConverted, 0, at}; }
inline ExpectedRead End(std::uint64_t at) { return {ScanResult::kEnd, 0, at}; }

constexpr std::uint64_t kNan = 0x7FF8000000000000u;
constexpr std::uint64_t kNegativeNan = 0xFFF8000000000000u;
constexpr std::uint64_t kInf = 0x7FF0000000000000u;
constexpr std::uint64_t kNegativeInf = 0xFFF0000000000000u;
constexpr std::uint64_t kLargest = 0x7FEFFFFFFFFFFFFFu;
constexpr std::uint64_t kSmallestSubnormal = 1u;

inline std::vector<ScanCase> QuirkyScanCases() {
  return {
      // What a number ends with: an exponent or sign with no digit after it
      // is consumed all the same and converts as if absent.
      {"exponent mark at the end", "1e", {Got(1, 2), End(2)}},
      {"exponent mark before a letter", "1ex", {Got(1, 2), NoNumber(2), NoNumber(2)}},
      {"exponent sign at the end", "1e+", {Got(1, 3), End(3)}},
      {"fraction and exponent sign", "1.5e+", {Got(1.5, 5), End(5)}},
      {"negative exponent sign", "1e-", {Got(1, 3), End(3)}},
      {"exponent then a point", "1e5.3", {Got(1e5, 3), Got(0.3, 5), End(5)}},
      {"second point starts the next number", "1..2", {Got(1, 2), Got(0.2, 4), End(4)}},
      {"sign and point only", "+.5", {Got(0.5, 3), End(3)}},
      // Hex: "0x" alone is nothing, "0x." is the zero before the x.
      {"negative hex point", "-0x.", {Got(-0.0, 4), End(4)}},
      {"hex point then exponent", "0x.p1", {Got(0, 3), NoNumber(3), NoNumber(3)}},
      {"hex without digits", "0xp3", {NoNumber(2), NoNumber(2)}},
      {"hex prefix alone", "0x", {NoNumber(2), End(2)}},
      {"hex exponent mark at the end", "0x1p", {Got(1, 4), End(4)}},
      {"hex exponent sign at the end", "0x1p+", {Got(1, 5), End(5)}},
      {"hex fraction", "0X1.8P1", {Got(3, 7), End(7)}},
      {"hex fraction only", "0x.8", {Got(0.5, 4), End(4)}},
      {"zero before the x", "00x1", {Got(0, 2), NoNumber(2), NoNumber(2)}},
      {"hex halfway below the smallest subnormal", "0x1p-1075", {Got(0, 9), End(9)}},
      {"hex halfway between subnormals, to even", "0x1.8p-1074", {Got(0x1p-1073, 11), End(11)}},
      {"hex rounding up past the largest", "0x1.fffffffffffff8p1023", {GotBits(kInf, 23), End(23)}},
      // Words: every letter read is consumed, the one that breaks the word too.
      {"in, then x", "inx", {NoNumber(3), End(3)}},
      {"na, then b", "nab", {NoNumber(3), End(3)}},
      {"infinit, then x", "infinitx", {NoNumber(8), End(8)}},
      {"inf, then x", "infx", {GotBits(kInf, 3), NoNumber(3), NoNumber(3)}},
      {"infi at the end", "infi", {NoNumber(4), End(4)}},
      {"infinity in capitals", "INFINITY", {GotBits(kInf, 8), End(8)}},
      {"negative inf", "-Inf", {GotBits(kNegativeInf, 4), End(4)}},
      {"nan stops before a parenthesis", "nan(12)", {GotBits(kNan, 3), NoNumber(3), NoNumber(3)}},
      {"negative nan", "-nan", {GotBits(kNegativeNan, 4), End(4)}},
      {"plus NaN", "+NaN", {GotBits(kNan, 4), End(4)}},
      {"point then exponent", ".e5", {NoNumber(1), NoNumber(1)}},
      {"point alone", ".", {NoNumber(1), End(1)}},
      {"sign and point", "-.", {NoNumber(2), End(2)}},
      {"sign alone", "-", {NoNumber(1), End(1)}},
      {"sign before a letter", "+x", {NoNumber(1), NoNumber(1)}},
      {"letter", "x", {NoNumber(0), NoNumber(0)}},
      {"Ctrl-Z inside the text", "\x1A", {NoNumber(0), NoNumber(0)}},
      // White space is the C locale's: a no-break space is not.
      {"every blank", " \t\v\f\r\n 7 ", {Got(7, 8), End(9)}},
      {"no-break space", "\xA0" "1", {NoNumber(0), NoNumber(0)}},
      {"empty", "", {End(0), End(0)}},
      // Range: overflow is infinite, underflow a signed zero, both rounded.
      {"overflow", "1e999", {GotBits(kInf, 5), End(5)}},
      {"negative underflow", "-1e-999", {Got(-0.0, 7), End(7)}},
      {"just above half the smallest subnormal", "2.4703282292062328e-324", {GotBits(kSmallestSubnormal, 23), End(23)}},
      {"just below half the smallest subnormal", "2.4703282292062327e-324", {Got(0, 23), End(23)}},
      {"largest", "1.7976931348623158e308", {GotBits(kLargest, 22), End(22)}},
      {"rounding up past the largest", "1.7976931348623159e308", {GotBits(kInf, 22), End(22)}},
      // Exponents beyond any integer type, and digit strings far past the
      // exponent range that an exponent brings back into it, or not.
      {"exponent of 19 nines", "1e9999999999999999999", {GotBits(kInf, 21), End(21)}},
      {"negative exponent of 19 nines", "1e-9999999999999999999", {Got(0, 22), End(22)}},
      {"330 zeros after the point", "0." + std::string(330, '0') + "1", {Got(0, 333), End(333)}},
      {"1999 zeros after the point, exponent 1670", "0." + std::string(1999, '0') + "1e1670",
       {Got(0, 2007), End(2007)}},
      {"1999 zeros before the point, exponent -1670", "1" + std::string(1999, '0') + "e-1670",
       {GotBits(kInf, 2006), End(2006)}},
      {"2000 digits brought back to 1e10", "1" + std::string(1999, '0') + "e-1989", {Got(1e10, 2006), End(2006)}},
      {"huge exponent with leading zeros", "0.000001e+0000000000000000000000300", {Got(1e294, 35), End(35)}},
      {"the exact value of 0.1", "0.1000000000000000055511151231257827021181583404541015625", {Got(0.1, 57), End(57)}},
      {"halfway between two doubles, to even", "9007199254740993", {Got(9007199254740992.0, 16), End(16)}},
      {"just above halfway", "9007199254740993.0000000000000000001", {Got(9007199254740994.0, 36), End(36)}},
  };
}

}  // namespace quarvel_test
