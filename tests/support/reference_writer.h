// A slow, literal image encoder kept as an oracle for the fast writer, and
// the plainest statement of the format that src/image/graph_image.h draws:
// it visits every pixel in turn, keeps the value-stream cursor and the
// packer state in the most direct way, and shares no code with the
// product's writer (not even graph_image.h's constants and tables), so that
// a mistake there shows as a difference.
#pragma once

#include <cstdint>
#include <vector>

#include "support/model_graph.h"

namespace quarvel_test {

// A picture as the oracle takes it: every pixel of each series as a bit,
// drawn the plain way, and the value stream's slots as the writer gets them.
struct ReferencePicture {
  int width = 0;
  int height = 0;
  const BitRaster* primary = nullptr;
  const BitRaster* secondary = nullptr;  // null without a second series
  std::uint8_t storedSeriesCount = 0;    // k: 0 stores nothing
  const double* series1 = nullptr;       // slot 0 holds k, slots 1..n the values
  const double* series2 = nullptr;       // slots 1..n, read only when k is 2
};

// The complete image file (18-byte header and every packet) for the picture.
// The picture's series are only read; the switch from series 1 to series 2
// happens on a private copy.
std::vector<std::uint8_t> ReferenceImage(const ReferencePicture& picture);

}  // namespace quarvel_test
