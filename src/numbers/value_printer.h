// Numbers printed as text by the program itself instead of the C runtime's
// printf, whose results differ between C libraries (some print a negative
// NaN as "nan"). The reference is what users have always had: glibc's printf
// "%lf" and "%d" in the C locale, reproduced byte for byte on every platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quarvel {

// The longest text FormatFixed6 writes: a sign, the 309 digits of the largest
// double, the point and six decimals.
constexpr std::size_t kFixed6MaxLength = 1 + 309 + 1 + 6;

// The bytes of glibc's printf "%lf": the exact value rounded to six decimals
// (halfway cases to even), "-0.000000" for a negative that rounds to zero,
// and "inf", "-inf", "nan", "-nan" (the sign bit of a NaN decides). Writes
// to out, which must hold kFixed6MaxLength bytes; returns the length.
std::size_t FormatFixed6(double value, char* out);

// FormatFixed6's short way: a magnitude (at least 0) times 10^6, rounded to
// a whole number as printf rounds the exact product, from the product
// rounded to a double alone; false where that cannot tell (products within a
// few last places of a half, products of 2^52 and more, NaN) and the exact
// product must. Apart for the tests: nearly every value printed must take
// it, and a short way that is never taken would cost only speed.
bool ScaledByMillionFromProduct(double magnitude, std::uint64_t* scaled);

// A value as "%lf" prints it, ready to be put into a message.
class Fixed6Text {
 public:
  explicit Fixed6Text(double value) : length_(FormatFixed6(value, text_)) {}
  operator std::string_view() const { return {text_, length_}; }

 private:
  char text_[kFixed6MaxLength];
  std::size_t length_;
};

// An integer as "%d" prints it, padded with spaces on the left to at least
// width characters as "%*d" does.
class DecimalText {
 public:
  explicit DecimalText(long long value, std::size_t width = 0);
  operator std::string_view() const { return {text_ + sizeof text_ - length_, length_}; }

 private:
  char text_[24];
  std::size_t length_ = 0;
};

}  // namespace quarvel
