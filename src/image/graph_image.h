// The graph image format, shared by the writer and the extractor: an 8-bit
// grayscale run-length TGA (type 11, top-left origin) whose pixels are one of
// six shades, three of which carry a 1 bit of the stored value stream. The
// plainest statement of it is tests/support/reference_writer.cpp, a writer
// that visits every pixel in turn and that the tests hold the fast one to.
//
// A file is the 18-byte header, then the pixels as run-length packets, and
// nothing after the last packet (no image ID, no colour map, no footer).
//
// The header, multi-byte fields little-endian (low byte first):
//
//   offset  bytes  field             value
//   ------  -----  ----------------  ---------------------------------------
//        0      1  ID length         0     no image ID
//        1      1  colour map type   0     no colour map
//        2      1  image type        11    run-length grayscale
//        3      5  colour map        0 0 0 0 0  first entry, length, entry size
//        8      2  x origin          0 0
//       10      2  y origin          0 0
//       12      2  width             n, the columns (2 .. 65535)
//       14      2  height            the rows
//       16      1  pixel depth       8     one byte a pixel
//       17      1  descriptor        0x20  the first row stored is the top one
//
// The pixels go row by row from the top, each row from column 1 to n, in
// packets of two bytes:
//
//   .- run-length packet ------------------.
//   |  byte 0               |  byte 1      |
//   |-----------------------+--------------|
//   |  0x80 + (count - 1)   |  shade       |
//   `--------------------------------------`
//
// count pixels (1 .. 128) of one shade. A run does not stop at the end of a
// row, it goes on into the next; one longer than 128 pixels takes packets of
// 128 (0xFF) and then one of the rest. A packet ends only where the shade
// changes, where it is full and at the file's end. Raw packets (byte 0
// below 0x80) never occur, and the extractor refuses them.
//
// The six shades, each the plain shade of what is drawn there or its
// one-step neighbour, which carries a 1 of the value stream:
//
//   shade  what is drawn                        bit carried
//   -----  -----------------------------------  -----------
//       0  series 1                              0
//       1  series 1                              1
//     127  series 2 (where series 1 is not)      0
//     128  series 2 (where series 1 is not)      1
//     254  the background                        1
//     255  the background                        0
//
// The value stream runs through the pixels in file order from the first
// one, 64 pixels a double; the pixels after it carry 0:
//
//   | k | series 1: v1 v2 .. vn | series 2: v1 v2 .. vn (when k is 2) |
//
// k, the number of series stored (0, 1 or 2), is itself a double. The 64
// pixels of a double carry its IEEE 754 pattern's little-endian bytes from
// byte 7 (sign and exponent) down to byte 0, each byte's bits from bit 0 up
// to bit 7:
//
//   pixel   0  1  ..  7 |  8  9  .. 15 | .. | 56 57 .. 63
//   byte    7  7  ..  7 |  6  6  ..  6 | .. |  0  0 ..  0
//   bit     0  1  ..  7 |  0  1  ..  7 | .. |  0  1 ..  7
//
// So 1.0 (bytes 7 and 6 are 0x3F 0xF0) begins 1 1 1 1 1 1 0 0 0 0 0 0 1 1 1 1,
// and the sign is the eighth pixel.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace quarvel {

constexpr unsigned kHeaderSize = 18;
// Where the header's fields begin.
constexpr unsigned kIdLengthOffset = 0;
constexpr unsigned kColourMapTypeOffset = 1;
constexpr unsigned kImageTypeOffset = 2;
constexpr unsigned kColourMapLayoutOffset = 3;
constexpr unsigned kXOriginOffset = 8;
constexpr unsigned kYOriginOffset = 10;
constexpr unsigned kWidthOffset = 12;
constexpr unsigned kHeightOffset = 14;
constexpr unsigned kPixelDepthOffset = 16;
constexpr unsigned kDescriptorOffset = 17;
constexpr std::uint8_t kImageType = 11;
constexpr std::uint8_t kPixelDepth = 8;
constexpr std::uint8_t kImageDescriptor = 0x20;  // first stored row is the top row
constexpr unsigned kMaxImageWidth = 0xFFFF;       // what the header's 16 bits can say
constexpr unsigned kMaxImageHeight = 0xFFFF;

// Header bytes for a picture of width x height pixels.
void BuildHeader(unsigned width, unsigned height, std::uint8_t header[kHeaderSize]);
// The width when every header byte is acceptable, else -1.
int AcceptHeader(const std::uint8_t header[kHeaderSize]);

// The six pixel shades: a plain shade for each trace and the background, and
// its one-step neighbour that marks a 1 bit of the value stream.
using PixelShade = std::uint8_t;
constexpr PixelShade kPrimaryShade = 0;
constexpr PixelShade kPrimaryBitShade = 1;
constexpr PixelShade kSecondaryShade = 127;
constexpr PixelShade kSecondaryBitShade = 128;
constexpr PixelShade kBackgroundBitShade = 254;
constexpr PixelShade kBackgroundShade = 255;

// Series 1 wins over series 2, which wins over the background.
constexpr std::uint8_t PlainShade(bool primary, bool secondary) {
  return primary ? kPrimaryShade : secondary ? kSecondaryShade : kBackgroundShade;
}

// The one-step neighbour that marks a 1 bit: 255 -> 254, 127 -> 128, 0 -> 1.
constexpr std::uint8_t WithStreamBit(std::uint8_t plain, bool bit) {
  if (!bit) return plain;
  return plain == kBackgroundShade ? kBackgroundBitShade : static_cast<std::uint8_t>(plain + 1);
}

constexpr bool IsPixelShade(std::uint8_t value) {
  return value == kPrimaryShade || value == kPrimaryBitShade || value == kSecondaryShade ||
         value == kSecondaryBitShade || value == kBackgroundBitShade || value == kBackgroundShade;
}

constexpr bool ShadeCarriesOne(std::uint8_t shade) {
  return shade == kPrimaryBitShade || shade == kSecondaryBitShade || shade == kBackgroundBitShade;
}

// The bit a pixel value carries, 0 or 1; -1 for a value that is no shade.
// A table, as the extractor asks it of every packet it reads.
inline constexpr auto kBitOfShade = [] {
  std::array<std::int8_t, 256> bits{};
  for (unsigned value = 0; value < 256; ++value) {
    const auto shade = static_cast<std::uint8_t>(value);
    bits[value] = !IsPixelShade(shade) ? -1 : ShadeCarriesOne(shade) ? 1 : 0;
  }
  return bits;
}();
constexpr int BitOfShade(std::uint8_t value) { return kBitOfShade[value]; }

// Run-length packets only: the packet byte is 0x80 + (count - 1).
constexpr unsigned kMaxPacketRun = 128;
constexpr std::uint8_t PacketByte(unsigned count) { return static_cast<std::uint8_t>(127 + count); }
constexpr bool IsRunPacketByte(std::uint8_t byte) { return byte >= 0x80; }
constexpr unsigned RunOfPacketByte(std::uint8_t byte) { return byte - 127u; }

// The value stream spreads each double over 64 consecutive pixels: the bytes
// most significant first, the bits of each byte least significant first.
// Pixel j of a double carries bit PatternBitOfPixel(j) of its 64-bit pattern.
constexpr unsigned PatternBitOfPixel(unsigned j) { return 8 * (7 - j / 8) + j % 8; }

// Reverses the order of the eight bytes of a word, by arithmetic on its value,
// so the result does not depend on how the machine stores the word. Swapping
// neighbours, then pairs, then halves is a form that compilers turn into the
// machine's own byte swap where it has one.
constexpr std::uint64_t SwapBytes(std::uint64_t word) {
  word = ((word & 0x00FF00FF00FF00FF) << 8) | ((word >> 8) & 0x00FF00FF00FF00FF);
  word = ((word & 0x0000FFFF0000FFFF) << 16) | ((word >> 16) & 0x0000FFFF0000FFFF);
  return (word << 32) | (word >> 32);
}

// The 64 bits a double puts into its pixels, bit j being what pixel j carries.
// With that order the mapping is a byte swap of the pattern.
inline std::uint64_t PixelOrderBits(double value) {
  return SwapBytes(std::bit_cast<std::uint64_t>(value));
}

inline double DoubleFromPixelOrderBits(std::uint64_t bits) {
  return std::bit_cast<double>(SwapBytes(bits));
}

// The 64 bits from bit offset (0..63) of low on, those past its top taken
// from high: a 64-bit window into the 128 bits high:low. Shifted in two
// steps, so that an offset of 0 takes nothing from high.
constexpr std::uint64_t BitsFrom(std::uint64_t low, std::uint64_t high, unsigned offset) {
  return low >> offset | (high << 1) << (63 - offset);
}

// The value stream, from the picture's first pixel on: the stored-series
// count k as a double, then the n values of series 1 and, when k is 2, those
// of series 2, 64 pixels a double. A picture that stores nothing (k = 0)
// still has the count, 0.0, which carries no 1 bit.
constexpr std::uint64_t StreamDoubleCount(unsigned storedSeries, unsigned n) {
  return 1 + static_cast<std::uint64_t>(storedSeries) * n;
}
constexpr std::uint64_t StreamPixelCount(unsigned storedSeries, unsigned n) {
  return 64 * StreamDoubleCount(storedSeries, n);
}

// Every picture holds its stream, and so at least the 64 pixels of the count
// that the extractor reads first.
constexpr bool PictureHoldsStream(unsigned storedSeries, unsigned n, unsigned height) {
  return static_cast<std::uint64_t>(n) * height >= StreamPixelCount(storedSeries, n);
}

// The number of stored series that the stream's first double gives: 1 or 2;
// 0 for a picture that stores nothing (a count below 1, as the +0.0 of a
// picture made without stored values); -1 for any other count, which no
// picture carries (a fraction, 3 or more, infinity, NaN): a damaged or
// foreign image.
constexpr int StoredSeriesOfCount(double count) {
  if (count < 1.0) return 0;
  if (count == 1.0) return 1;
  if (count == 2.0) return 2;
  return -1;
}

// The stream of a picture over its value series as they are read: slot 0 of
// series 1 holds k, the one place that says how many series are stored;
// slots 1..n of each series hold the values (slot 0 of series 2 is never
// stored).
class ValueStream {
 public:
  ValueStream(const double* series1, const double* series2, unsigned n)
      : series1_(series1),
        series2_(series2),
        n_(n),
        doubles_(StreamDoubleCount(static_cast<unsigned>(series1[0]), n)) {}

  std::uint64_t pixels() const { return 64 * doubles_; }

  // The bits that double `index` gives its 64 pixels (PixelOrderBits); 0
  // past the end of the stream.
  std::uint64_t PixelBits(std::uint64_t index) const {
    if (index >= doubles_) return 0;
    // With the count in slot 0, series 1's slots are the stream's first
    // n + 1 doubles as they stand.
    return PixelOrderBits(index <= n_ ? series1_[index] : series2_[index - n_]);
  }

 private:
  const double* series1_;
  const double* series2_;
  unsigned n_;
  std::uint64_t doubles_;
};

// The value stream by pixel number, as a writer threads it into the rows.
class StreamWindows {
 public:
  StreamWindows(const double* series1, const double* series2, unsigned n) : stream_(series1, series2, n) {}
  std::uint64_t pixels() const { return stream_.pixels(); }
  // The bits of pixels p - 1 .. p + 62, pixel p - 1 in bit 0; pixels past the
  // stream carry 0. Pixel -1 does not exist: for p == 0, bit 0 repeats pixel 0.
  // Inline, as the writer asks it for every word of the rows the stream
  // crosses.
  std::uint64_t Window(std::uint64_t p) const {
    if (p == 0) {
      const std::uint64_t first = stream_.PixelBits(0);
      return (first << 1) | (first & 1);
    }
    const std::uint64_t index = (p - 1) / 64;
    const unsigned offset = static_cast<unsigned>((p - 1) % 64);
    return BitsFrom(stream_.PixelBits(index), stream_.PixelBits(index + 1), offset);
  }

 private:
  ValueStream stream_;
};

}  // namespace quarvel
