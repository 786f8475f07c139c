// The plot's description of a series, which the image writer draws from.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarvel {

// What one series draws in one column is always a single stretch of rows,
// top (nearest row 1) to bottom, that holds the column's own point: the point,
// the part of the segment from the left neighbour that ends at it and the
// part of the segment to the right neighbour that starts at it. So two rows
// per column describe a series completely, whatever the height.
// Row 0 lies above the picture: a column of [0, 0] draws nothing. The plot
// never gives one; hand-made pictures in the tests do.
struct ColumnRows {
  std::uint16_t top;
  std::uint16_t bottom;
};

// A series' columns by the row where their stretch begins and the row where
// it ends, which is what a writer sweeping the rows top to bottom needs: the
// columns that arrive in row y are starts[startAt[y - 1] .. startAt[y]),
// those that leave after row y ends[endAt[y - 1] .. endAt[y]), each in
// column order.
struct ColumnEvents {
  const std::uint16_t* startAt;
  const std::uint16_t* starts;
  const std::uint16_t* endAt;
  const std::uint16_t* ends;
};

// The 16-bit entries that the events of n columns over height rows take.
constexpr std::size_t ColumnEventsSize(std::uint32_t n, int height) {
  return 2 * (static_cast<std::size_t>(height) + 2 + n);
}

// Columns 1..n sorted by their rows into space, ColumnEventsSize zeroed
// entries; every count fits, as n <= 65535.
ColumnEvents SortColumnEvents(const ColumnRows* columns, std::uint32_t n, int height, std::uint16_t* space);

}  // namespace quarvel
