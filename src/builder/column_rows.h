// The plot's description of a series, which the image writer draws from.
#pragma once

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

// A counting sort of columns 1..n by one of their rows: afterwards row y's
// columns are list[at[y - 1] .. at[y]), in column order. at: height + 2
// zeroed entries; every count fits, as n <= 65535.
void SortColumnsByRow(const ColumnRows* columns, std::uint32_t n, int height, bool byTop, std::uint16_t* at,
                      std::uint16_t* list);

}  // namespace quarvel
