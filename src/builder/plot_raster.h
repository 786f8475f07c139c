// Scaling values into rows and finding the rows each series draws in each
// column.
#pragma once

#include <cstddef>
#include <cstdint>

#include "builder/column_rows.h"
#include "builder/value_input.h"
#include "platform/platform.h"

namespace quarvel {

enum class GraphStyle : std::uint8_t { kNone = 0, kPoints = 1, kLines = 2 };

// Columns 1..n of one series; slot 0 is unused.
using SeriesColumns = ZeroedArray<ColumnRows>;

// The row (1 = top, height = bottom) of a value; every step is rounded to a
// double, in this order, so that ties and near-ties land where they must.
std::uint32_t RowOfValue(double value, double low, double span, int height);

enum class PlotResult { kPlotted, kFailed, kBreak };

// Plots every value as a point and, for lines, joins neighbours by vertical
// runs. columns2 is filled only when the series has a second value file.
// kFailed: the one message has been printed. kBreak: the break key was seen
// after the points and nothing more was drawn.
PlotResult PlotValueSeries(const ValueSeries& series, int height, GraphStyle style,
                           SeriesColumns* columns1, SeriesColumns* columns2);

}  // namespace quarvel
