// A graph as a test describes it, and the picture it must give, drawn pixel by
// pixel in the test from the rows of its values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarvel_test {

struct Graph {
  char mode;  // 'C', 'D' or 'E'
  int height;
  std::vector<double> series1;
  std::vector<double> series2;  // empty: one value file
};

// Bit j of a double's 64 pixels: its bytes from the most significant, the
// bits of each byte from the least significant.
bool StreamBit(double value, unsigned j);

// One bit per pixel of one series, rows 0..height and columns 0..width
// (row 0 and column 0 lie outside the picture and stay clear).
class BitRaster {
 public:
  BitRaster(int width, int height);
  void Set(int row, int x) { bits_[Index(row, x) / 64] |= std::uint64_t{1} << (Index(row, x) % 64); }
  bool Test(int row, int x) const { return (bits_[Index(row, x) / 64] >> (Index(row, x) % 64)) & 1; }

 private:
  std::size_t Index(int row, int x) const {
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(width_ + 1) + static_cast<std::size_t>(x);
  }
  int width_;
  std::vector<std::uint64_t> bits_;
};

// What one series draws, pixel by pixel: the point of every value (at the row
// the product's RowOfValue gives it) and, for lines, the pixels
// x + floor(k * (1 / dy) + 0.5) of the walk from each point to the next.
BitRaster DrawSeries(const std::vector<double>& values, double low, double high, int height, bool lines);

// The intended picture, top-left first: points at the rows of their values,
// segments split between the two columns, series 1 over series 2 over the
// background, and for /E each shade moved one step where its stream bit is 1.
std::vector<std::uint8_t> ModelPixels(const Graph& graph);

}  // namespace quarvel_test
