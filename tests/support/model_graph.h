// A graph as a test describes it, and the picture it must give, drawn pixel by
// pixel in the test from the rows of its values.
#pragma once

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

// The intended picture, top-left first: points at the rows of their values,
// segments split between the two columns, series 1 over series 2 over the
// background, and for /E each shade moved one step where its stream bit is 1.
std::vector<std::uint8_t> ModelPixels(const Graph& graph);

}  // namespace quarvel_test
