#include "builder/plot_raster.h"

#include <cfloat>
#include <cmath>
#include <cstdio>

// Rows are computed with every step rounded to a double; x87 math keeps
// intermediates at a higher precision and moves some values by one row.
static_assert(FLT_EVAL_METHOD == 0,
              "doubles must be evaluated as doubles: on 32-bit x86 build with -msse2 -mfpmath=sse");

namespace quarvel {

namespace {

bool AllocateRaster(int n, int height, PlotRaster* raster) {
  raster->stride = RasterStride(n);
  const std::size_t rows = static_cast<std::size_t>(height) + 1;
  raster->bits = AllocateZeroedArray<std::uint8_t>(rows * raster->stride, kRasterSlack);
  if (!raster->bits) return false;
  AdviseHugePages(raster->bits.get(), rows * raster->stride);
  raster->spans = AllocateZeroedArray<RowSpan>(rows);
  return static_cast<bool>(raster->spans);
}

inline void WidenSpan(RowSpan* span, std::uint16_t byte) {
  if (span->end == 0) {
    span->begin = byte;
    span->end = static_cast<std::uint16_t>(byte + 1);
  } else if (byte < span->begin) {
    span->begin = byte;
  } else if (byte >= span->end) {
    span->end = static_cast<std::uint16_t>(byte + 1);
  }
}

// Sets column x in rows first..last (first <= last): one mask, one stride.
void SetColumn(PlotRaster* raster, std::uint32_t x, std::uint32_t first, std::uint32_t last) {
  const std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (x % 8));
  const auto byte = static_cast<std::uint16_t>(x / 8);
  const std::size_t stride = raster->stride;
  std::uint8_t* cell = raster->bits.get() + first * stride + byte;
  RowSpan* span = raster->spans.get() + first;
  for (std::uint32_t row = first; row <= last; ++row, cell += stride, ++span) {
    *cell |= mask;
    WidenSpan(span, byte);
  }
}

void PlotPoint(PlotRaster* raster, std::uint16_t* rows, const double* values, std::uint32_t x,
               double low, double span, int height) {
  const std::uint32_t row = RowOfValue(values[x], low, span, height);
  SetColumn(raster, x, row, row);
  rows[x] = static_cast<std::uint16_t>(row);
}

// The segment from column x to x + 1 fills the rows between their points:
// the first ceil(dy / 2) rows from x's point stay in column x, the rest go to
// column x + 1 (the integer form of x + floor(k / dy + 0.5)).
void DrawSegments(PlotRaster* raster, const std::uint16_t* rows, int n) {
  for (int x = 1; x < n; ++x) {
    const std::uint32_t a = rows[x];
    const std::uint32_t b = rows[x + 1];
    const std::uint32_t dy = a > b ? a - b : b - a;
    if (dy < 2) continue;
    const std::uint32_t inFirst = (dy + 1) / 2;
    const auto column = static_cast<std::uint32_t>(x);
    if (b > a) {
      SetColumn(raster, column, a, a + inFirst - 1);
      SetColumn(raster, column + 1, a + inFirst, b);
    } else {
      SetColumn(raster, column, a - inFirst + 1, a);
      SetColumn(raster, column + 1, b, a - inFirst);
    }
  }
}

void PrintNoMemory() { std::printf("\nError: cannot allocate enough memory\n\n"); }

}  // namespace

std::uint32_t RowOfValue(double value, double low, double span, int height) {
  const double a = value - low;
  const double b = a / span;
  const double c = static_cast<double>(height - 1) * b;
  const double d = c + 0.5;
  return static_cast<std::uint32_t>(height - static_cast<int>(std::floor(d)));
}

PlotResult PlotValueSeries(const ValueSeries& series, int height, GraphStyle style,
                           PlotRaster* raster1, PlotRaster* raster2) {
  const int n = series.count;
  const bool second = series.series2 != nullptr;

  PlotRaster plot1;
  PlotRaster plot2;
  if (!AllocateRaster(n, height, &plot1) || (second && !AllocateRaster(n, height, &plot2))) {
    PrintNoMemory();
    return PlotResult::kFailed;
  }
  const ZeroedArray<std::uint16_t> rows1 = AllocateZeroedArray<std::uint16_t>(n + 1u);
  if (!rows1) {
    PrintNoMemory();
    return PlotResult::kFailed;
  }
  ZeroedArray<std::uint16_t> rows2;
  if (second) {
    rows2 = AllocateZeroedArray<std::uint16_t>(n + 1u);
    if (!rows2) {
      PrintNoMemory();
      return PlotResult::kFailed;
    }
  }

  const double span = series.high - series.low;
  for (std::uint32_t x = 1; x <= static_cast<std::uint32_t>(n); ++x) {
    if (second) PlotPoint(&plot2, rows2.get(), series.series2.get(), x, series.low, span, height);
    PlotPoint(&plot1, rows1.get(), series.series1.get(), x, series.low, span, height);
  }

  if (BreakRequested) return PlotResult::kBreak;

  if (style == GraphStyle::kLines) {
    if (second) DrawSegments(&plot2, rows2.get(), n);
    DrawSegments(&plot1, rows1.get(), n);
  }

  *raster1 = std::move(plot1);
  if (second) *raster2 = std::move(plot2);
  return PlotResult::kPlotted;
}

}  // namespace quarvel
