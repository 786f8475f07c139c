// What a create run hands the image writer: the plot's columns and the
// values to store.
#pragma once

#include <cstdint>

#include "builder/column_rows.h"
#include "image/graph_image.h"

namespace quarvel {

// What the writer draws and stores.
struct GraphPicture {
  int width = 0;   // n
  int height = 0;
  const ColumnRows* primary = nullptr;    // columns 1..n
  const ColumnRows* secondary = nullptr;  // null without a second value file
  const double* series1 = nullptr;        // slot 0 holds k (0 stores nothing), slots 1..n the values
  const double* series2 = nullptr;        // slots 1..n, read only when k is 2
};

// Both bounds compared, without a branch between: where a column's stretch
// lies is as good as random.
inline bool Draws(const ColumnRows& column, std::uint32_t y) {
  return (static_cast<unsigned>(column.top <= y) & static_cast<unsigned>(y <= column.bottom)) != 0;
}

// The plain shade of column x in row y: of the series that draws there, or
// the background.
// Looked up, not chosen by a branch.
inline std::uint8_t PlainShadeAt(const GraphPicture& picture, std::uint32_t x, std::uint32_t y) {
  constexpr std::uint8_t kShades[4] = {PlainShade(false, false), PlainShade(false, true), PlainShade(true, false),
                                       PlainShade(true, true)};
  const bool secondary = picture.secondary != nullptr && Draws(picture.secondary[x], y);
  return kShades[2 * unsigned{Draws(picture.primary[x], y)} + unsigned{secondary}];
}

}  // namespace quarvel
