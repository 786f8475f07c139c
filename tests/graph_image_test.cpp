/*
 * Checks the image helpers directly, without running the program: building and accepting the
 * header, the plain and one-bit shades, the packet count byte, and the mapping between a double's
 * bits and its 64 pixels. Headers from BuildHeader are fed back to AcceptHeader, which returns the
 * width for a header it takes and -1 for one it refuses. PixelOrderBits and
 * DoubleFromPixelOrderBits are checked as a pair that gives back the exact bits. BitsFrom is
 * checked as a 64-bit window across two words.
 */
#include "image/graph_image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace quarvel {
namespace {

TEST(GraphImageHeader, WidthAndHeightAreLittleEndian) {
  struct Case {
    unsigned width, height;
    std::uint8_t b12, b13, b14, b15;
  };
  // 256 is 0x0100, so its low byte is 0x00 and its high byte 0x01; 768 is 0x0300.
  for (const Case& c : {Case{256, 2, 0x00, 0x01, 0x02, 0x00}, Case{65535, 65535, 0xFF, 0xFF, 0xFF, 0xFF},
                        Case{2, 768, 0x02, 0x00, 0x00, 0x03}}) {
    std::uint8_t header[kHeaderSize];
    BuildHeader(c.width, c.height, header);
    const std::uint8_t expected[kHeaderSize] = {0, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, c.b12, c.b13, c.b14, c.b15, 8, 0x20};
    EXPECT_EQ(0, std::memcmp(header, expected, kHeaderSize)) << c.width << "x" << c.height;
    EXPECT_EQ(static_cast<int>(c.width), AcceptHeader(header));
  }
}

TEST(GraphImageHeader, RefusesEveryByteOutsideTheSubset) {
  std::uint8_t good[kHeaderSize];
  BuildHeader(500, 0, good);  // a height of 0 is accepted: it is never used
  ASSERT_EQ(500, AcceptHeader(good));
  // Setting any one of bytes 0, 1 and 3 to 11 to 1 must get the header refused.
  for (unsigned i : {0u, 1u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u}) {
    std::uint8_t bad[kHeaderSize];
    std::memcpy(bad, good, kHeaderSize);
    bad[i] = 1;
    EXPECT_EQ(-1, AcceptHeader(bad)) << "byte " << i;
  }
  struct Change {
    unsigned offset;
    std::uint8_t value;
  };
  for (const Change& c : {Change{2, 10}, Change{2, 3}, Change{16, 16}, Change{17, 0}, Change{17, 0x28}}) {
    std::uint8_t bad[kHeaderSize];
    std::memcpy(bad, good, kHeaderSize);
    bad[c.offset] = c.value;
    EXPECT_EQ(-1, AcceptHeader(bad)) << "byte " << c.offset << " = " << int{c.value};
  }
  // A width below 2 is refused, even with a valid height.
  for (unsigned width : {0u, 1u}) {
    std::uint8_t bad[kHeaderSize];
    BuildHeader(width, 10, bad);
    EXPECT_EQ(-1, AcceptHeader(bad)) << "width " << width;
  }
}

TEST(GraphImageShades, PlainShadesPrecedenceAndBitNeighbours) {
  // The first argument wins: with both true the shade is 0, not 127.
  EXPECT_EQ(255, PlainShade(false, false));
  EXPECT_EQ(127, PlainShade(false, true));
  EXPECT_EQ(0, PlainShade(true, false));
  EXPECT_EQ(0, PlainShade(true, true));
  EXPECT_EQ(254, WithStreamBit(255, true));
  EXPECT_EQ(128, WithStreamBit(127, true));
  EXPECT_EQ(1, WithStreamBit(0, true));
  for (unsigned plain : {0u, 127u, 255u}) {
    const auto shade = static_cast<std::uint8_t>(plain);
    EXPECT_EQ(shade, WithStreamBit(shade, false));
    EXPECT_FALSE(ShadeCarriesOne(shade));
    EXPECT_TRUE(ShadeCarriesOne(WithStreamBit(shade, true)));
  }
  // Six values pass IsPixelShade, as many as the three plain shades and their three one-bit
  // neighbours.
  int shades = 0;
  for (unsigned v = 0; v < 256; ++v) shades += IsPixelShade(static_cast<std::uint8_t>(v));
  EXPECT_EQ(6, shades);
}

TEST(GraphImagePackets, PacketByteRule) {
  EXPECT_EQ(0x80, PacketByte(1));
  EXPECT_EQ(0xFF, PacketByte(128));
  // The count byte is 0x7F + run: 44 gives 0x7F + 44 = 0xAB.
  EXPECT_EQ(0xAB, PacketByte(44));
  EXPECT_EQ(128u, RunOfPacketByte(0xFF));
  // 0x7F is not a run packet byte, while 0x80, a run of 1, is.
  EXPECT_FALSE(IsRunPacketByte(0x7F));
  EXPECT_TRUE(IsRunPacketByte(0x80));
}

// Bytes go most significant first, the bits of each byte least significant first.
TEST(GraphImageStream, BitOrderOfADouble) {
  const std::uint64_t one = PixelOrderBits(1.0);  // bytes 7 and 6: 0x3F 0xF0
  const int expected[16] = {1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1};
  for (unsigned j = 0; j < 64; ++j) {
    EXPECT_EQ(j < 16 ? expected[j] : 0, static_cast<int>((one >> j) & 1)) << "pixel " << j;
  }
  // 2.0 has only 0x40 in its top byte, bit 6, which is pixel 6; -0.0 has only the sign, bit 7 of
  // the top byte, which is pixel 7.
  EXPECT_EQ(std::uint64_t{1} << 6, PixelOrderBits(2.0));  // only pixel 6
  EXPECT_EQ(std::uint64_t{1} << 7, PixelOrderBits(-0.0));  // the sign is the eighth pixel

  EXPECT_EQ(56u, PatternBitOfPixel(0));
  EXPECT_EQ(63u, PatternBitOfPixel(7));
  // Pixel 8 starts the next byte down, at bit 48.
  EXPECT_EQ(48u, PatternBitOfPixel(8));
  EXPECT_EQ(7u, PatternBitOfPixel(63));
  for (double value : {1.0, -2.5, 1.23456789, 1e-310, -1e308, 3.141592653589793}) {
    const std::uint64_t pixels = PixelOrderBits(value);
    std::uint64_t pattern;
    std::memcpy(&pattern, &value, sizeof pattern);
    for (unsigned j = 0; j < 64; ++j) {
      // Each pixel must match the pattern bit PatternBitOfPixel names; 1e-310 is subnormal.
      EXPECT_EQ((pattern >> PatternBitOfPixel(j)) & 1, (pixels >> j) & 1) << value << " pixel " << j;
    }
    const double back = DoubleFromPixelOrderBits(pixels);
    // memcmp compares bits rather than values, so the round trip must restore the exact pattern.
    EXPECT_EQ(0, std::memcmp(&back, &value, sizeof value));
  }
  // NaN never equals itself, so it is only checked to stay NaN.
  EXPECT_TRUE(std::isnan(DoubleFromPixelOrderBits(PixelOrderBits(std::nan("")))));
}

// A window of 64 bits into two words, bit by bit: at offset 0 nothing of
// the second word, at 63 all but its top bit.
TEST(GraphImageStream, BitsFromAnOffset) {
  const std::uint64_t low = 0x8123456789ABCDEF;
  const std::uint64_t high = 0xFEDCBA9876543211;
  for (unsigned offset : {0u, 1u, 8u, 31u, 32u, 63u}) {
    const std::uint64_t window = BitsFrom(low, high, offset);
    for (unsigned j = 0; j < 64; ++j) {
      const unsigned bit = offset + j;
      // Window bit j is bit offset + j of low, or of high once that passes 63.
      const std::uint64_t expected = bit < 64 ? (low >> bit) & 1 : (high >> (bit - 64)) & 1;
      ASSERT_EQ(expected, (window >> j) & 1) << "offset " << offset << ", bit " << j;
    }
  }
}

}  // namespace
}  // namespace quarvel
