#include "builder/plot_raster.h"

#include <algorithm>
#include <cfloat>

#include "output/messages.h"

// Rows are computed with every step rounded to a double; x87 math keeps
// intermediates at a higher precision and moves some values by one row.
static_assert(FLT_EVAL_METHOD == 0,
              "doubles must be evaluated as doubles: on 32-bit x86 build with -msse2 -mfpmath=sse");

namespace quarvel {

namespace {

void PlotPoints(ColumnRows* columns, const double* values, int n, double low, double span, int height) {
  for (int x = 1; x <= n; ++x) {
    const auto row = static_cast<std::uint16_t>(RowOfValue(values[x], low, span, height));
    columns[x] = ColumnRows{row, row};
  }
}

// The segment from column x to x + 1 fills the rows between their points:
// the first ceil(dy / 2) rows from x's point stay in column x, the rest go to
// column x + 1 (the integer form of x + floor(k / dy + 0.5)). Column x may
// already have been stretched on the same side by the segment from its left
// neighbour, hence min and max. Its own point is carried in `a`, because by
// then its stretch no longer tells which end the point is. A step of 0 or 1
// rows changes nothing by these rules, so no step is told apart by its size,
// and the direction only chooses values: a walk goes up or down at random,
// and a branch on it would be mispredicted every other column.
void JoinPoints(ColumnRows* columns, int n) {
  std::uint32_t a = columns[1].top;
  for (int x = 1; x < n; ++x) {
    ColumnRows& left = columns[x];
    ColumnRows& right = columns[x + 1];
    const std::uint32_t b = right.top;  // untouched so far: just the point
    // All ones where b's row lies below a's. Selecting by mask, as compilers
    // turn a plain choice back into the branch.
    const std::uint32_t lower = 0u - static_cast<std::uint32_t>(b > a);
    const auto pick = [lower](std::uint32_t ifLower, std::uint32_t otherwise) {
      return static_cast<std::uint16_t>((ifLower & lower) | (otherwise & ~lower));
    };
    const std::uint32_t inFirst = (pick(b - a, a - b) + 1u) / 2;
    const std::uint32_t bottom = std::max<std::uint32_t>(left.bottom, a + inFirst - 1);
    const std::uint32_t top = std::min<std::uint32_t>(left.top, a - inFirst + 1);
    left = ColumnRows{pick(left.top, top), pick(bottom, left.bottom)};
    right = ColumnRows{pick(a + inFirst, b), pick(b, a - inFirst)};
    a = b;
  }
}

}  // namespace

std::uint32_t RowOfValue(double value, double low, double span, int height) {
  const double a = value - low;
  const double b = a / span;
  const double c = static_cast<double>(height - 1) * b;
  const double d = c + 0.5;
  // d is at least 0.5 for a value of the series (low <= value <= high), so
  // dropping the fraction is its floor, without a call of the library's.
  return static_cast<std::uint32_t>(height - static_cast<int>(d));
}

PlotResult PlotValueSeries(const ValueSeries& series, int height, GraphStyle style,
                           SeriesColumns* columns1, SeriesColumns* columns2) {
  const int n = series.count;
  const bool second = series.series2 != nullptr;

  SeriesColumns plot1 = AllocateZeroedArray<ColumnRows>(n + 1u);
  if (!plot1) {
    PrintNoMemory();
    return PlotResult::kFailed;
  }
  SeriesColumns plot2;
  if (second) {
    plot2 = AllocateZeroedArray<ColumnRows>(n + 1u);
    if (!plot2) {
      PrintNoMemory();
      return PlotResult::kFailed;
    }
  }

  const double span = series.high - series.low;
  if (second) PlotPoints(plot2.get(), series.series2.get(), n, series.low, span, height);
  PlotPoints(plot1.get(), series.series1.get(), n, series.low, span, height);

  if (BreakRequested) return PlotResult::kBreak;

  if (style == GraphStyle::kLines) {
    if (second) JoinPoints(plot2.get(), n);
    JoinPoints(plot1.get(), n);
  }

  *columns1 = std::move(plot1);
  if (second) *columns2 = std::move(plot2);
  return PlotResult::kPlotted;
}

}  // namespace quarvel
