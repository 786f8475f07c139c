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

// The 16-bit entries that the events of n columns in rows 1..rows take.
constexpr std::size_t ColumnEventsSize(std::uint32_t n, int rows) {
  return 2 * (static_cast<std::size_t>(rows) + 2 + n);
}

// Columns 1..n sorted by their rows into space, ColumnEventsSize(n, rows)
// zeroed entries: the events of rows 1..rows (rows <= the height; those of
// later rows are left out); every count fits, as n <= 65535.
ColumnEvents SortColumnEvents(const ColumnRows* columns, std::uint32_t n, int rows, std::uint16_t* space);

// Columns in column order, [begin, end).
struct ColumnList {
  const std::uint16_t* first;
  const std::uint16_t* last;
  const std::uint16_t* begin() const { return first; }
  const std::uint16_t* end() const { return last; }
};
// The columns whose stretch begins at row y, and those whose stretch ends
// there.
inline ColumnList Arrivals(const ColumnEvents& events, std::uint32_t y) {
  return {events.starts + events.startAt[y - 1], events.starts + events.startAt[y]};
}
inline ColumnList Departures(const ColumnEvents& events, std::uint32_t y) {
  return {events.ends + events.endAt[y - 1], events.ends + events.endAt[y]};
}

// The set of a series' columns that draw in the current row, as a writer
// sweeping the rows keeps it: one bit a column, 64 columns to a word.
constexpr std::uint32_t kWordColumns = 64;
constexpr std::uint32_t WordOfColumn(std::uint32_t x) { return x / kWordColumns; }
constexpr std::uint64_t BitOfColumn(std::uint32_t x) { return std::uint64_t{1} << (x % kWordColumns); }

// Row y's arrivals join the set, each then told to visit(x).
template <class Visit>
void JoinArrivals(const ColumnEvents& events, std::uint32_t y, std::uint64_t* set, Visit&& visit) {
  for (const std::uint32_t x : Arrivals(events, y)) {
    set[WordOfColumn(x)] |= BitOfColumn(x);
    visit(x);
  }
}
inline void JoinArrivals(const ColumnEvents& events, std::uint32_t y, std::uint64_t* set) {
  JoinArrivals(events, y, set, [](std::uint32_t) {});
}

// After row y, its departures leave the set, each then told to visit(x,
// empty), empty when its word of the set is clear now.
template <class Visit>
void LeaveDepartures(const ColumnEvents& events, std::uint32_t y, std::uint64_t* set, Visit&& visit) {
  for (const std::uint32_t x : Departures(events, y)) {
    std::uint64_t& word = set[WordOfColumn(x)];
    word &= ~BitOfColumn(x);
    visit(x, word == 0);
  }
}
inline void LeaveDepartures(const ColumnEvents& events, std::uint32_t y, std::uint64_t* set) {
  LeaveDepartures(events, y, set, [](std::uint32_t, bool) {});
}

}  // namespace quarvel
