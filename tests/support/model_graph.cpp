/*
 * Builds the picture a graph should give, as bytes. DrawSeries marks each series' points and the
 * walks between them in a BitRaster. ModelPixels places series 1 over series 2 over white. For
 * mode E it then shifts shades by the bits of a stream: the series count, then every value. Both
 * series use one low–high range taken from all values together.
 */
#include "support/model_graph.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "builder/plot_raster.h"

namespace quarvel_test {

// Bit j is bit j%8 of byte 7 - j/8, counted from the least significant byte; for example, j = 9
// shifts by 8*6+1 = 49.
bool StreamBit(double value, unsigned j) {
  std::uint64_t pattern;
  std::memcpy(&pattern, &value, sizeof pattern);
  return (pattern >> (8 * (7 - j / 8) + j % 8)) & 1;
}

// Rounding (height+1)*(width+1) down to whole words and adding one keeps the last index,
// height*(width+1)+width, inside the vector.
BitRaster::BitRaster(int width, int height)
    : width_(width), bits_((static_cast<std::size_t>(height) + 1) * static_cast<std::size_t>(width + 1) / 64 + 1) {}

BitRaster DrawSeries(const std::vector<double>& values, double low, double high, int height, bool lines) {
  const int n = static_cast<int>(values.size());
  BitRaster raster(n, height);
  std::vector<int> rows;
  for (double v : values) rows.push_back(static_cast<int>(quarvel::RowOfValue(v, low, high - low, height)));
  for (int x = 1; x <= n; ++x) raster.Set(rows[x - 1], x);
  for (int x = 1; lines && x < n; ++x) {
    const int a = rows[x - 1];
    const int b = rows[x];
    const int dy = std::abs(a - b);
    // Only gaps of at least two rows get a walk of dy+1 pixels. For dy = 4, steps 0 and 1 stay in
    // column x and steps 2 to 4 fall in x+1.
    for (int k = 0; dy >= 2 && k <= dy; ++k) {
      raster.Set(b > a ? a + k : a - k, x + static_cast<int>(std::floor(k * (1.0 / dy) + 0.5)));
    }
  }
  return raster;
}

std::vector<std::uint8_t> ModelPixels(const Graph& graph) {
  const int n = static_cast<int>(graph.series1.size());
  const int h = graph.height;
  std::vector<double> all = graph.series1;
  all.insert(all.end(), graph.series2.begin(), graph.series2.end());
  const double low = *std::min_element(all.begin(), all.end());
  const double high = *std::max_element(all.begin(), all.end());
  const bool lines = graph.mode != 'D';
  const BitRaster primary = DrawSeries(graph.series1, low, high, h, lines);
  const bool two = !graph.series2.empty();
  // With one series this raster is never read, because two is false.
  const BitRaster secondary = two ? DrawSeries(graph.series2, low, high, h, lines) : BitRaster(n, 0);
  std::vector<double> stream;
  if (graph.mode == 'E') {
    stream.push_back(two ? 2.0 : 1.0);
    stream.insert(stream.end(), graph.series1.begin(), graph.series1.end());
    stream.insert(stream.end(), graph.series2.begin(), graph.series2.end());
  }
  std::vector<std::uint8_t> pixels;
  for (int y = 1; y <= h; ++y) {
    for (int x = 1; x <= n; ++x) {
      const std::size_t p = pixels.size();
      std::uint8_t shade = primary.Test(y, x) ? 0 : two && secondary.Test(y, x) ? 127 : 255;
      // Pixel p takes bit p%64 of stream value p/64. A set bit turns 255 into 254 and raises any
      // other shade by one. Pixels past the stream keep their shade.
      if (p / 64 < stream.size() && StreamBit(stream[p / 64], p % 64)) shade = shade == 255 ? 254 : shade + 1;
      pixels.push_back(shade);
    }
  }
  return pixels;
}

}  // namespace quarvel_test
