// Digits to the nearest double, halfway cases to even, by the program's own
// arithmetic: the C++ library's from_chars for double is missing from libc++
// before version 20 (macOS, the BSDs, Android), and C libraries' strtod round
// differently, so the bits of a value must not depend on either.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarvel {

// How many significant decimal digits a reader keeps. A halfway point between
// two doubles, where rounding turns, has at most 768 of them, so digits past
// these can only tell by whether any of them is nonzero.
constexpr std::size_t kKeptDecimalDigits = 800;

// 10^0 to 10^22, every one a double exactly: a value of at most 53 bits times
// or divided by one of them is rounded once, correctly.
inline constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                               1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                               1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int kLargestExactPowerOfTen = 22;

// A number's significant digits as a reader keeps them: digit values (0 to
// 15), the first one nonzero; and whether any digit that followed the kept
// ones was nonzero.
struct SignificantDigits {
  const std::uint8_t* digits;
  std::size_t count;
  bool restNonzero;
};

// w x 10^q where w (at most 2^53) and 10^|q| (q from -22 to 22) are both
// doubles exactly: one multiplication or division rounds the exact result
// once, correctly. False, with *value untouched, for any other w or q, which
// the general conversion must take. DecimalToDouble's short way, apart for
// the tests: a short way that is never taken would cost only speed, which
// nothing else shows.
bool ExactDecimalToDouble(std::uint64_t w, int q, double* value);

// 0.d1d2d3... x 10^exponent (decimal digits, at most kKeptDecimalDigits).
// Beyond the range of doubles the result is +infinity or +0, as strtod
// rounds there too; no digits at all are +0.
double DecimalToDouble(const SignificantDigits& digits, std::int64_t exponent);

// 0.h1h2h3... x 2^exponent (hexadecimal digits, any number of them).
double HexToDouble(const SignificantDigits& digits, std::int64_t exponent);

}  // namespace quarvel
