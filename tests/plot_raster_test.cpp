#include "builder/plot_raster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace quarvel {
namespace {

ValueSeries MakeSeries(const std::vector<double>& values1, const std::vector<double>& values2, double low,
                       double high) {
  ValueSeries series;
  series.series1 = AllocateZeroedArray<double>(kSeriesSlots);
  std::copy(values1.begin(), values1.end(), series.series1.get() + 1);
  if (!values2.empty()) {
    series.series2 = AllocateZeroedArray<double>(kSeriesSlots);
    std::copy(values2.begin(), values2.end(), series.series2.get() + 1);
  }
  series.count = static_cast<int>(values1.size());
  series.low = low;
  series.high = high;
  return series;
}

ValueSeries MakeSeries(const std::vector<double>& values1, const std::vector<double>& values2 = {}) {
  std::vector<double> all = values1;
  all.insert(all.end(), values2.begin(), values2.end());
  const auto [low, high] = std::minmax_element(all.begin(), all.end());
  return MakeSeries(values1, values2, *low, *high);
}

// With Low 0 and High height - 1 the whole number height - r lands on row r
// with half a row to spare, so tests can lay out rows directly.
std::vector<double> ValuesForRows(const std::vector<int>& rows, int height) {
  std::vector<double> values;
  for (int row : rows) values.push_back(height - row);
  return values;
}

struct Plotted {
  PlotResult result;
  SeriesColumns columns1;
  SeriesColumns columns2;
};

Plotted Plot(const ValueSeries& series, int height, GraphStyle style) {
  Plotted plotted;
  plotted.result = PlotValueSeries(series, height, style, &plotted.columns1,
                                   series.series2 ? &plotted.columns2 : nullptr);
  return plotted;
}

// The rows a plotted column draws in, top to bottom.
std::vector<int> RowsOf(const SeriesColumns& columns, int x) {
  std::vector<int> rows;
  for (int r = columns[x].top; r <= columns[x].bottom; ++r) rows.push_back(r);
  return rows;
}

// The raster a series must give, drawn here bit by bit from its rows: every
// point, and for lines the pixels x + floor(k * (1 / dy) + 0.5) of the walk
// from one point to the next.
class ExpectedRaster {
 public:
  ExpectedRaster(int n, int height) : stride_((n + 15) / 8), bytes_((height + 1) * stride_) {}

  void Set(int row, int x) { bytes_[row * stride_ + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8)); }

  void Draw(const std::vector<int>& rows, GraphStyle style) {
    const int n = static_cast<int>(rows.size());
    for (int x = 1; x <= n; ++x) Set(rows[x - 1], x);
    if (style != GraphStyle::kLines) return;
    for (int x = 1; x < n; ++x) {
      const int a = rows[x - 1];
      const int b = rows[x];
      const int dy = std::abs(a - b);
      if (dy < 2) continue;
      const double step = 1.0 / dy;
      for (int k = 0; k <= dy; ++k) {
        const int row = b > a ? a + k : a - k;
        Set(row, x + static_cast<int>(std::floor(k * step + 0.5)));
      }
    }
  }

  bool Test(int row, int x) const { return (bytes_[row * stride_ + x / 8] & (0x80 >> (x % 8))) != 0; }

 private:
  int stride_;
  std::vector<std::uint8_t> bytes_;
};

// Column by column, the rows drawn in the expected raster must be exactly
// the plotted stretch; reports the first column that differs.
void ExpectColumnsEqual(const ExpectedRaster& expected, const SeriesColumns& actual, int n, int height,
                        const char* what) {
  for (int x = 1; x <= n; ++x) {
    std::vector<int> rows;
    for (int r = 0; r <= height; ++r) {
      if (expected.Test(r, x)) rows.push_back(r);
    }
    if (rows != RowsOf(actual, x)) {
      ADD_FAILURE() << what << ": column " << x << " draws rows " << actual[x].top << ".." << actual[x].bottom
                    << ", expected " << rows.size() << " rows from " << (rows.empty() ? -1 : rows.front());
      return;
    }
  }
}

// The pixels of the example worked out by hand, as raster bytes: row r,
// column x in bit 0x80 >> (x % 8) of byte x / 8.
TEST(PlotRasterWorkedExample, RowsAndPixelsForLinesAndPoints) {
  const std::vector<double> values = {2, 9, 4, 4, 1, 6, 5, 8};
  const std::uint32_t rows[] = {7, 1, 5, 5, 8, 4, 4, 2};
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(rows[i], RowOfValue(values[i], 1.0, 8.0, 8)) << "x = " << i + 1;
  }

  const std::uint8_t lines[9][2] = {{0x00, 0x00}, {0x20, 0x00}, {0x20, 0x80}, {0x30, 0x80}, {0x33, 0x00},
                                    {0x5A, 0x00}, {0x4A, 0x00}, {0x44, 0x00}, {0x04, 0x00}};
  const std::uint8_t points[9][2] = {{0x00, 0x00}, {0x20, 0x00}, {0x00, 0x80}, {0x00, 0x00}, {0x03, 0x00},
                                     {0x18, 0x00}, {0x00, 0x00}, {0x40, 0x00}, {0x04, 0x00}};
  struct Case {
    GraphStyle style;
    const std::uint8_t (*bytes)[2];
    const char* name;
  };
  for (const Case& c : {Case{GraphStyle::kLines, lines, "lines"}, Case{GraphStyle::kPoints, points, "points"}}) {
    const ValueSeries series = MakeSeries(values);
    testing::internal::CaptureStdout();
    const Plotted plotted = Plot(series, 8, c.style);
    EXPECT_EQ("", testing::internal::GetCapturedStdout()) << c.name;
    ASSERT_EQ(PlotResult::kPlotted, plotted.result) << c.name;
    for (int x = 1; x <= 8; ++x) {
      std::vector<int> drawn;
      for (int r = 0; r <= 8; ++r) {
        if ((c.bytes[r][x / 8] & (0x80 >> (x % 8))) != 0) drawn.push_back(r);
      }
      EXPECT_EQ(drawn, RowsOf(plotted.columns1, x)) << c.name << " column " << x;
    }
  }
}

// Each step is rounded to a double before the next; a fused or reordered
// computation moves these values to a neighbouring row.
TEST(PlotRasterRowOfValue, RoundingAtEveryStep) {
  struct Case {
    std::vector<double> values;  // the last one is the value under test
    int height;
    std::uint32_t row;
  };
  const Case cases[] = {
      {{0, 1, 0.5}, 2, 1},
      {{0, 1, 0.49999999999999994}, 2, 1},
      {{0, 1, 0.4999999999999999}, 2, 2},
      {{0, 1, 0.5}, 4, 2},
      {{0, 0.4, 0.3}, 23, 7},
      {{0, 3.4, 1.7}, 22, 11},
  };
  for (const Case& c : cases) {
    const double low = c.values[0];
    const double high = c.values[1];
    const double value = c.values.back();
    EXPECT_EQ(c.row, RowOfValue(value, low, high - low, c.height)) << value << " height " << c.height;

    // The point of the value must be plotted in that row and nowhere else.
    const ValueSeries series = MakeSeries(c.values);
    const Plotted plotted = Plot(series, c.height, GraphStyle::kPoints);
    ASSERT_EQ(PlotResult::kPlotted, plotted.result);
    const int x = static_cast<int>(c.values.size());
    EXPECT_EQ(std::vector<int>({static_cast<int>(c.row)}), RowsOf(plotted.columns1, x))
        << value << " height " << c.height;
  }
}

TEST(PlotRasterRowOfValue, LowIsTheBottomRowAndHighTheTop) {
  const double extremes[][2] = {{0, 1}, {-3.7, 12.1}, {0.1, 0.3}, {-1e300, 1e300}, {5e-324, 1e-320}, {1e6, 1e6 + 0.25}};
  for (const auto& e : extremes) {
    const double low = e[0];
    const double high = e[1];
    for (int height = 2; height <= 65535; ++height) {
      ASSERT_EQ(static_cast<std::uint32_t>(height), RowOfValue(low, low, high - low, height)) << low << " " << height;
      ASSERT_EQ(1u, RowOfValue(high, low, high - low, height)) << high << " " << height;
    }
  }
  // And the points land there, for a sample of heights.
  std::vector<int> heights;
  for (int h = 2; h <= 300; ++h) heights.push_back(h);
  for (int h : {1000, 4097, 32767, 32768, 65534, 65535}) heights.push_back(h);
  for (int height : heights) {
    const ValueSeries series = MakeSeries({-3.7, 12.1});
    const Plotted plotted = Plot(series, height, GraphStyle::kPoints);
    ASSERT_EQ(PlotResult::kPlotted, plotted.result);
    ASSERT_EQ(std::vector<int>({height}), RowsOf(plotted.columns1, 1)) << height;
    ASSERT_EQ(std::vector<int>({1}), RowsOf(plotted.columns1, 2)) << height;
  }
}

TEST(PlotRasterSegments, ShortSegmentsAndBothSidesOfAColumn) {
  struct Case {
    std::vector<int> rows;
    int height;
    // rows set in each column 1..n, top to bottom
    std::vector<std::vector<int>> columns;
  };
  const Case cases[] = {
      {{3, 5}, 8, {{3}, {4, 5}}},        // dy = 2 downwards: the point, then two rows beside it
      {{5, 3}, 8, {{5}, {3, 4}}},        // dy = 2 upwards
      {{4, 4, 5, 4}, 8, {{4}, {4}, {5}, {4}}},  // same or adjacent rows: no segment pixels
      {{1, 1, 1, 1, 1, 1, 2, 6, 8}, 8, {{1}, {1}, {1}, {1}, {1}, {1}, {2, 3}, {4, 5, 6}, {7, 8}}},
      // Both segments of column 2 stretch the same side of it; the longer
      // stretch comes once from the left and once from the right.
      {{1, 8, 3}, 8, {{1, 2, 3, 4}, {5, 6, 7, 8}, {3, 4, 5}}},
      {{5, 8, 1}, 8, {{5, 6}, {5, 6, 7, 8}, {1, 2, 3, 4}}},
      {{8, 1, 6}, 8, {{5, 6, 7, 8}, {1, 2, 3, 4}, {4, 5, 6}}},
      {{4, 1, 8}, 8, {{3, 4}, {1, 2, 3, 4}, {5, 6, 7, 8}}},
  };
  for (const Case& c : cases) {
    const ValueSeries series = MakeSeries(ValuesForRows(c.rows, c.height), {}, 0, c.height - 1);
    const Plotted plotted = Plot(series, c.height, GraphStyle::kLines);
    ASSERT_EQ(PlotResult::kPlotted, plotted.result);
    for (std::size_t x = 1; x <= c.rows.size(); ++x) {
      EXPECT_EQ(c.columns[x - 1], RowsOf(plotted.columns1, static_cast<int>(x)))
          << "column " << x << " of case starting at rows " << c.rows[0] << ", " << c.rows[1];
    }
  }
}

// Every dy from 2 to 4000, down and up, against the column rule evaluated
// here in doubles, plus random walks; the whole raster must match.
TEST(PlotRasterSegments, ColumnsFollowTheRoundedStepRule) {
  std::mt19937 random(20240611);
  const int height = 4001;
  std::vector<int> sweep;
  for (int dy = 2; dy < height; ++dy) {
    const int top = std::uniform_int_distribution<int>(1, height - dy)(random);
    if (dy % 2 == 0) {
      sweep.push_back(top);
      sweep.push_back(top + dy);
    } else {
      sweep.push_back(top + dy);
      sweep.push_back(top);
    }
  }
  std::vector<int> walk(3000);
  for (int& row : walk) row = std::uniform_int_distribution<int>(1, height)(random);

  for (const std::vector<int>* rows : {&sweep, &walk}) {
    const ValueSeries series = MakeSeries(ValuesForRows(*rows, height), {}, 0, height - 1);
    for (std::size_t i = 0; i < rows->size(); ++i) {
      ASSERT_EQ(static_cast<std::uint32_t>((*rows)[i]),
                RowOfValue(series.series1[i + 1], 0, height - 1, height));
    }
    const Plotted plotted = Plot(series, height, GraphStyle::kLines);
    ASSERT_EQ(PlotResult::kPlotted, plotted.result);
    ExpectedRaster expected(static_cast<int>(rows->size()), height);
    expected.Draw(*rows, GraphStyle::kLines);
    ExpectColumnsEqual(expected, plotted.columns1, static_cast<int>(rows->size()), height,
                       rows == &sweep ? "dy sweep" : "random walk");
  }
}

TEST(PlotRasterSeries, EachSeriesHasItsOwnColumns) {
  std::mt19937 random(7);
  const int height = 90;
  const int n = 77;
  std::vector<int> rows1(n);
  std::vector<int> rows2(n);
  for (int x = 0; x < n; ++x) {
    rows1[x] = std::uniform_int_distribution<int>(1, height)(random);
    rows2[x] = x % 5 == 0 ? rows1[x] : std::uniform_int_distribution<int>(1, height)(random);
  }
  for (GraphStyle style : {GraphStyle::kLines, GraphStyle::kPoints}) {
    const ValueSeries series =
        MakeSeries(ValuesForRows(rows1, height), ValuesForRows(rows2, height), 0, height - 1);
    const Plotted plotted = Plot(series, height, style);
    ASSERT_EQ(PlotResult::kPlotted, plotted.result);
    ExpectedRaster expected1(n, height);
    expected1.Draw(rows1, style);
    ExpectedRaster expected2(n, height);
    expected2.Draw(rows2, style);
    ExpectColumnsEqual(expected1, plotted.columns1, n, height, "series 1");
    ExpectColumnsEqual(expected2, plotted.columns2, n, height, "series 2");
    // Where both series share a point, both draw it.
    for (int x = 1; x <= n; x += 5) {
      EXPECT_LE(plotted.columns1[x].top, rows1[x - 1]);
      EXPECT_GE(plotted.columns1[x].bottom, rows1[x - 1]);
      EXPECT_LE(plotted.columns2[x].top, rows1[x - 1]);
      EXPECT_GE(plotted.columns2[x].bottom, rows1[x - 1]);
    }
  }
}

TEST(PlotRasterSeries, PointsAloneDrawExactlyOneRowPerColumn) {
  std::mt19937_64 random(99);
  std::uniform_real_distribution<double> value(-1000.0, 1000.0);
  for (int n : {2, 63, 64, 65, 1000}) {
    std::vector<double> values1(n);
    std::vector<double> values2(n);
    for (int x = 0; x < n; ++x) {
      values1[x] = value(random);
      values2[x] = value(random);
    }
    const int height = 3 + n % 200;
    const ValueSeries series = MakeSeries(values1, values2);
    const Plotted plotted = Plot(series, height, GraphStyle::kPoints);
    ASSERT_EQ(PlotResult::kPlotted, plotted.result);
    for (int x = 1; x <= n; ++x) {
      const double span = series.high - series.low;
      const auto row1 = static_cast<int>(RowOfValue(values1[x - 1], series.low, span, height));
      const auto row2 = static_cast<int>(RowOfValue(values2[x - 1], series.low, span, height));
      EXPECT_EQ(std::vector<int>({row1}), RowsOf(plotted.columns1, x)) << n << " " << x;
      EXPECT_EQ(std::vector<int>({row2}), RowsOf(plotted.columns2, x)) << n << " " << x;
    }
  }
}

// Mostly flat series with a few excursions: many columns between two
// neighbours on the same row, next to tall stretches.
TEST(PlotRasterSeries, FlatSeriesWithExcursions) {
  std::mt19937_64 random(4242);
  for (int trial = 0; trial < 24; ++trial) {
    const int n = std::uniform_int_distribution<int>(2, 700)(random);
    const int height = std::uniform_int_distribution<int>(2, 300)(random);
    std::vector<double> values1(n);
    std::vector<double> values2(n);
    for (int x = 0; x < n; ++x) {
      values1[x] = random() % 16 == 0 ? static_cast<double>(random() % 1000) : 500.0;
      values2[x] = random() % 8 == 0 ? static_cast<double>(random() % 1000) : 20.0;
    }
    values1[0] = 0;
    values1[1] = 1000;
    const bool two = trial % 2 == 0;
    const GraphStyle style = trial % 3 == 0 ? GraphStyle::kPoints : GraphStyle::kLines;
    const ValueSeries series = two ? MakeSeries(values1, values2) : MakeSeries(values1);
    const Plotted plotted = Plot(series, height, style);
    ASSERT_EQ(PlotResult::kPlotted, plotted.result);
    for (int s = 0; s < (two ? 2 : 1); ++s) {
      const std::vector<double>& values = s == 0 ? values1 : values2;
      std::vector<int> rows;
      for (double v : values) {
        rows.push_back(static_cast<int>(RowOfValue(v, series.low, series.high - series.low, height)));
      }
      ExpectedRaster expected(n, height);
      expected.Draw(rows, style);
      const std::string what = "trial " + std::to_string(trial) + " series " + std::to_string(s + 1);
      ExpectColumnsEqual(expected, s == 0 ? plotted.columns1 : plotted.columns2, n, height, what.c_str());
    }
  }
}

}  // namespace
}  // namespace quarvel
