// Writing the graph image: shades, the value stream threaded into them,
// run-length packets, progress and the closing lines.
#pragma once

#include <cstdint>

#include "builder/packet_writer.h"
#include "builder/plot_raster.h"

namespace quarvel {

// What the writer draws and stores.
struct GraphPicture {
  int width = 0;   // n
  int height = 0;
  const PlotRaster* primary = nullptr;
  const PlotRaster* secondary = nullptr;  // null without a second value file
  std::uint8_t storedSeriesCount = 0;     // k: 0 stores nothing
  const double* series1 = nullptr;        // slot 0 holds k, slots 1..n the values
  const double* series2 = nullptr;        // slots 1..n, read only when k is 2
};

// The value stream by pixel number: k, series 1, then series 2 when k is 2.
class ValueStreamBits {
 public:
  explicit ValueStreamBits(const GraphPicture& picture);
  std::uint64_t pixels() const { return pixels_; }
  // The bit that pixel p (p < pixels()) carries.
  bool Bit(std::uint64_t p);

 private:
  const GraphPicture& picture_;
  std::uint64_t pixels_;
  std::uint64_t loaded_ = ~std::uint64_t{0};  // the double whose bits are in word_
  std::uint64_t word_ = 0;
};

// Turns picture rows into runs. Outside the value stream its cost follows the
// runs of the row, not its pixels: clear stretches are skipped with the row
// spans of the rasters, and within a span the shade changes of 64 columns are
// found at once.
class RowEncoder {
 public:
  RowEncoder(const GraphPicture& picture, PacketPacker* packer);
  // Rows 1..height, top to bottom, each exactly once and in order.
  void EncodeRow(std::uint32_t y);

 private:
  void EmitRun(std::uint8_t shade, std::uint32_t x, std::uint32_t length);

  const GraphPicture& picture_;
  PacketPacker* packer_;
  ValueStreamBits stream_;
  std::uint64_t rowStart_ = 0;  // pixel number of column 1 of the current row
};

// The last stage of a create run; returns the exit status. A break seen at the
// top of a row deletes the half-written image and returns 0.
int WriteGraphImage(const char* outputPath, const GraphPicture& picture);

}  // namespace quarvel
