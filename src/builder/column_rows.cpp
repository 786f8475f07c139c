#include "builder/column_rows.h"

namespace quarvel {

namespace {

// A counting sort of columns 1..n by one of their rows: afterwards row y's
// columns are list[at[y - 1] .. at[y]), in column order. at: height + 2
// zeroed entries.
void SortColumnsByRow(const ColumnRows* columns, std::uint32_t n, int height, bool byTop, std::uint16_t* at,
                      std::uint16_t* list) {
  for (std::uint32_t x = 1; x <= n; ++x) ++at[(byTop ? columns[x].top : columns[x].bottom) + 1];
  for (int y = 1; y <= height + 1; ++y) at[y] = static_cast<std::uint16_t>(at[y] + at[y - 1]);
  for (std::uint32_t x = 1; x <= n; ++x) {
    list[at[byTop ? columns[x].top : columns[x].bottom]++] = static_cast<std::uint16_t>(x);
  }
}

}  // namespace

ColumnEvents SortColumnEvents(const ColumnRows* columns, std::uint32_t n, int height, std::uint16_t* space) {
  std::uint16_t* startAt = space;
  std::uint16_t* endAt = startAt + height + 2;
  std::uint16_t* starts = endAt + height + 2;
  std::uint16_t* ends = starts + n;
  SortColumnsByRow(columns, n, height, true, startAt, starts);
  SortColumnsByRow(columns, n, height, false, endAt, ends);
  return ColumnEvents{startAt, starts, endAt, ends};
}

}  // namespace quarvel
