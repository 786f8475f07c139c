// Scaling values into rows and drawing each series into a one-bit raster.
#pragma once

#include <cstddef>
#include <cstdint>

#include "builder/value_input.h"
#include "platform/platform.h"

namespace quarvel {

enum class GraphStyle : std::uint8_t { kNone = 0, kPoints = 1, kLines = 2 };

// The bytes [begin, end) of a raster row outside which the row is clear;
// end == 0 marks a clear row. They let the writer skip what was never drawn.
struct RowSpan {
  std::uint16_t begin;
  std::uint16_t end;
};

// One bit per pixel: rows 0..height of `stride` bytes, column x of row r being
// bit 0x80 >> (x % 8) of byte r * stride + x / 8. Row 0, column 0 and the
// bytes past column n stay clear. The block has 8 bytes to spare at its end
// so that any row can be read a 64-bit word at a time.
struct PlotRaster {
  ZeroedArray<std::uint8_t> bits;
  ZeroedArray<RowSpan> spans;  // one per row
  std::size_t stride = 0;

  bool Test(std::uint32_t row, std::uint32_t x) const {
    return (bits[row * stride + x / 8] & (0x80u >> (x % 8))) != 0;
  }
  const std::uint8_t* Row(std::uint32_t row) const { return bits.get() + row * stride; }
};

constexpr std::size_t kRasterSlack = 8;

// The bytes of a row that hold columns: column n lies in byte n / 8.
constexpr std::size_t RasterRowBytes(int n) { return (static_cast<std::size_t>(n) + 15) / 8; }

// The distance between rows. A wide row is padded to an odd number of cache
// lines: with a stride near a multiple of 4 KiB the rows that a vertical
// segment crosses would all fall into a few cache sets and evict each other,
// which made drawing segments many times slower.
constexpr std::size_t RasterStride(int n) {
  const std::size_t bytes = RasterRowBytes(n);
  return bytes < 64 ? bytes : ((bytes + 63) & ~std::size_t{63}) | 64;
}

// The row (1 = top, height = bottom) of a value; every step is rounded to a
// double, in this order, so that ties and near-ties land where they must.
std::uint32_t RowOfValue(double value, double low, double span, int height);

enum class PlotResult { kPlotted, kFailed, kBreak };

// Plots every value as a point and, for lines, joins neighbours by vertical
// runs. raster2 is drawn only when the series has a second value file.
// kFailed: the one message has been printed. kBreak: the break key was seen
// after the points and nothing more was drawn.
PlotResult PlotValueSeries(const ValueSeries& series, int height, GraphStyle style,
                           PlotRaster* raster1, PlotRaster* raster2);

}  // namespace quarvel
