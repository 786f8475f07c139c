#include "builder/column_rows.h"

namespace quarvel {

namespace {

// A counting sort of columns 1..n by one of their rows, those in rows up to
// rows: afterwards row y's columns are list[at[y - 1] .. at[y]), in column
// order. at: rows + 2 zeroed entries.
void SortColumnsByRow(const ColumnRows* columns, std::uint32_t n, int rows, bool byTop, std::uint16_t* at,
                      std::uint16_t* list) {
  const auto last = static_cast<std::uint32_t>(rows);
  for (std::uint32_t x = 1; x <= n; ++x) {
    const std::uint32_t row = byTop ? columns[x].top : columns[x].bottom;
    if (row <= last) ++at[row + 1];
  }
  for (int y = 1; y <= rows + 1; ++y) at[y] = static_cast<std::uint16_t>(at[y] + at[y - 1]);
  for (std::uint32_t x = 1; x <= n; ++x) {
    const std::uint32_t row = byTop ? columns[x].top : columns[x].bottom;
    if (row <= last) list[at[row]++] = static_cast<std::uint16_t>(x);
  }
}

}  // namespace

ColumnEvents SortColumnEvents(const ColumnRows* columns, std::uint32_t n, int rows, std::uint16_t* space) {
  std::uint16_t* startAt = space;
  std::uint16_t* endAt = startAt + rows + 2;
  std::uint16_t* starts = endAt + rows + 2;
  std::uint16_t* ends = starts + n;
  SortColumnsByRow(columns, n, rows, true, startAt, starts);
  SortColumnsByRow(columns, n, rows, false, endAt, ends);
  return ColumnEvents{startAt, starts, endAt, ends};
}

}  // namespace quarvel
