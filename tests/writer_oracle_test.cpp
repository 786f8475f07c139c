// The product's plot and writer (column intervals, the row sweep over sets of
// drawing columns, packets staged a row at a time) against pictures drawn
// pixel by pixel and the literal per-pixel encoder of support/reference_writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "builder/image_writer.h"
#include "builder/tga_encoder.h"
#include "builder/output_thread.h"
#include "builder/packet_writer.h"
#include "builder/plot_raster.h"
#include "builder/png_encoder.h"
#include "builder/value_input.h"
#include "support/model_graph.h"
#include "support/png_decoder.h"
#include "support/reference_writer.h"

namespace quarvel {
namespace {

using quarvel_test::BitRaster;
using quarvel_test::DecodedPng;
using quarvel_test::DecodePng;
using quarvel_test::TgaPixels;
using quarvel_test::ReferenceImage;
using quarvel_test::ReferencePicture;
using Bytes = std::vector<std::uint8_t>;

class RecordingSink : public ByteSink {
 public:
  bool Write(const std::uint8_t* data, std::size_t size) override {
    // Slow enough that the drawing runs ahead of an output thread: a slot
    // filled again too early would show in the bytes.
    if (slow) std::this_thread::sleep_for(std::chrono::microseconds(200));
    bytes.insert(bytes.end(), data, data + size);
    blocks.push_back(size);
    starts.push_back(data);
    return true;
  }
  bool slow = false;
  Bytes bytes;
  std::vector<std::size_t> blocks;
  std::vector<const std::uint8_t*> starts;  // where each hand-over was read from
};

// Every hand-over but the last is a whole number of 8192-byte blocks, and at
// least the plan's hand-over size; the last holds the final packet and
// whatever preceded it, and together they are the file.
::testing::AssertionResult WholeBlocksThenRest(const RecordingSink& sink, std::size_t handOver = 8192) {
  if (sink.blocks.empty()) return ::testing::AssertionFailure() << "nothing handed over";
  std::ostringstream sizes;
  for (std::size_t size : sink.blocks) sizes << ' ' << size;
  for (std::size_t i = 0; i + 1 < sink.blocks.size(); ++i) {
    if (sink.blocks[i] % 8192 != 0 || sink.blocks[i] < handOver) {
      return ::testing::AssertionFailure() << "block " << i << " of" << sizes.str();
    }
  }
  const std::size_t last = sink.blocks.back();
  if (last < 2 || last % 2 != 0) {
    return ::testing::AssertionFailure() << "last block of" << sizes.str();
  }
  return ::testing::AssertionSuccess();
}

// Hand-overs of at least two blocks into three slots, written on an output
// thread.
constexpr HandOverPlan kThreadPlan{2 * 8192, 3};

// The picture encoded by either format's encoder into the sink; with an
// output thread when lag is not 0, started after the first inlineBytes.
template <typename Encoder>
Bytes EncodeWith(Encoder& encoder, const GraphPicture& picture, RecordingSink* sink, const HandOverPlan& plan,
                 unsigned lag, std::uint64_t inlineBytes) {
  EXPECT_TRUE(encoder.Allocate(plan));
  OverlappedSink overlapped(sink, lag == 0 ? 1 : lag, inlineBytes);
  encoder.Begin(lag == 0 ? static_cast<ByteSink*>(sink) : &overlapped);
  for (std::uint32_t y = 1; y <= static_cast<std::uint32_t>(picture.height); ++y) encoder.EncodeRow(y);
  EXPECT_TRUE(encoder.Finish());
  overlapped.Stop();
  return sink->bytes;
}

// The picture as a TGA.
Bytes FastImage(const GraphPicture& picture, RecordingSink* sink, const HandOverPlan& plan = {},
                unsigned lag = 0, std::uint64_t inlineBytes = 0, TgaEncoder::WordCounts* counts = nullptr) {
  TgaEncoder encoder(picture);
  Bytes bytes = EncodeWith(encoder, picture, sink, plan, lag, inlineBytes);
  if (counts != nullptr) *counts = encoder.wordCounts();
  return bytes;
}

::testing::AssertionResult SameBytes(const Bytes& expected, const Bytes& actual) {
  const std::size_t common = std::min(expected.size(), actual.size());
  std::size_t at = 0;
  while (at < common && expected[at] == actual[at]) ++at;
  if (at == common && expected.size() == actual.size()) return ::testing::AssertionSuccess();
  auto around = [at](const Bytes& bytes) {
    std::ostringstream text;
    const std::size_t from = at < 6 ? 0 : (at - 6) & ~std::size_t{1};
    for (std::size_t i = from; i < std::min(bytes.size(), from + 14); ++i) {
      text << (i == at ? " [" : " ") << static_cast<int>(bytes[i]) << (i == at ? "]" : "");
    }
    return text.str();
  };
  return ::testing::AssertionFailure() << "sizes: oracle " << expected.size() << ", fast " << actual.size()
                                       << "; first difference at byte " << at << "; oracle" << around(expected)
                                       << "; fast" << around(actual);
}

// The picture as a PNG.
Bytes PngImage(const GraphPicture& picture, RecordingSink* sink, const HandOverPlan& plan = {}, unsigned lag = 0,
               std::uint64_t inlineBytes = 0) {
  PngEncoder encoder(picture);
  return EncodeWith(encoder, picture, sink, plan, lag, inlineBytes);
}

// The PNG, read by the tests' own decoder, shows the TGA's pixels.
::testing::AssertionResult PngShowsTga(const Bytes& tga, const Bytes& png) {
  const DecodedPng decoded = DecodePng(png);
  if (!decoded.error.empty()) return ::testing::AssertionFailure() << "PNG not read: " << decoded.error;
  const std::uint32_t width = tga[12] + 256u * tga[13];
  const std::uint32_t height = tga[14] + 256u * tga[15];
  if (decoded.width != width || decoded.height != height) {
    return ::testing::AssertionFailure() << "PNG is " << decoded.width << " x " << decoded.height << ", TGA " << width
                                         << " x " << height;
  }
  const Bytes pixels = TgaPixels(tga);
  for (std::size_t p = 0; p < pixels.size(); ++p) {
    if (decoded.pixels[p] != pixels[p]) {
      return ::testing::AssertionFailure() << "pixel " << p % width << ", " << p / width << ": PNG "
                                           << int{decoded.pixels[p]} << ", TGA " << int{pixels[p]};
    }
  }
  return ::testing::AssertionSuccess();
}

// Each hand-over of a PNG is whole chunks, the first after the signature.
::testing::AssertionResult WholeChunks(const RecordingSink& sink) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < sink.blocks.size(); ++i) {
    const std::size_t end = at + sink.blocks[i];
    std::size_t chunk = at + (i == 0 ? 8 : 0);
    while (chunk + 12 <= end) {
      const Bytes& b = sink.bytes;
      chunk += 12 + (std::size_t{b[chunk]} << 24 | std::size_t{b[chunk + 1]} << 16 | std::size_t{b[chunk + 2]} << 8 |
                     b[chunk + 3]);
    }
    if (chunk != end) return ::testing::AssertionFailure() << "hand-over " << i << " ends inside a chunk";
    at = end;
  }
  return ::testing::AssertionSuccess();
}

// --- Hand-built pictures with packets worked out from the format's rules.

struct Stretch {
  std::uint32_t column, top, bottom;
};

// Columns not named draw nothing: [0, 0] lies above the picture.
std::vector<ColumnRows> MakeColumns(int n, const std::vector<Stretch>& stretches) {
  std::vector<ColumnRows> columns(n + 1u, ColumnRows{0, 0});
  for (const Stretch& s : stretches) {
    columns[s.column] = ColumnRows{static_cast<std::uint16_t>(s.top), static_cast<std::uint16_t>(s.bottom)};
  }
  return columns;
}

BitRaster MakeRaster(int n, int height, const std::vector<Stretch>& stretches) {
  BitRaster raster(n, height);
  for (const Stretch& s : stretches) {
    for (std::uint32_t row = std::max(1u, s.top); row <= s.bottom; ++row) {
      raster.Set(static_cast<int>(row), static_cast<int>(s.column));
    }
  }
  return raster;
}

// A picture of hand-placed stretches, for the encoder and for the oracle.
struct StretchPicture {
  StretchPicture(int n, int height, const std::vector<Stretch>& primaryStretches,
                 const std::vector<Stretch>& secondaryStretches, std::uint8_t k = 0,
                 const std::vector<double>& series1 = {}, const std::vector<double>& series2 = {})
      : primary(MakeColumns(n, primaryStretches)),
        secondary(MakeColumns(n, secondaryStretches)),
        primaryBits(MakeRaster(n, height, primaryStretches)),
        secondaryBits(MakeRaster(n, height, secondaryStretches)),
        slots1(65536, 0.0),
        slots2(65536, 0.0) {
    std::copy(series1.begin(), series1.end(), slots1.begin());
    std::copy(series2.begin(), series2.end(), slots2.begin());
    const bool two = !secondaryStretches.empty();
    picture.width = n;
    picture.height = height;
    picture.primary = primary.data();
    picture.secondary = two ? secondary.data() : nullptr;
    picture.series1 = slots1.data();
    picture.series2 = slots2.data();
    plain.width = n;
    plain.height = height;
    plain.primary = &primaryBits;
    plain.secondary = two ? &secondaryBits : nullptr;
    plain.storedSeriesCount = k;
    plain.series1 = slots1.data();
    plain.series2 = slots2.data();
  }

  std::vector<ColumnRows> primary, secondary;
  BitRaster primaryBits, secondaryBits;
  std::vector<double> slots1, slots2;
  GraphPicture picture;
  ReferencePicture plain;
};

TEST(WriterOracle, HandBuiltPicturesGiveTheirPackets) {
  struct Case {
    const char* name;
    int n, height;
    std::uint8_t k;
    std::vector<Stretch> primary, secondary;  // secondary empty: no second series
    std::vector<double> series1, series2;  // slots 0..n
    Bytes packets;
  };
  const std::vector<Case> cases = {
      {"run crosses rows", 4, 16, 0, {{1, 2, 2}, {4, 3, 3}}, {}, {}, {},
       {0x83, 255, 0x80, 0, 0x85, 255, 0x80, 0, 0xB3, 255}},
      {"300 background pixels", 100, 3, 0, {}, {}, {}, {}, {0xFF, 255, 0xFF, 255, 0xAB, 255}},
      {"final run of 128", 128, 2, 0, {{128, 1, 1}}, {}, {}, {}, {0xFE, 255, 0x80, 0, 0xFF, 255}},
      {"primary over secondary", 8, 8, 0, {{1, 1, 1}, {2, 1, 1}}, {{2, 1, 1}, {3, 1, 1}}, {}, {},
       {0x81, 0, 0x80, 127, 0xBC, 255}},
      // Column 2 over every row: its runs of one and the background between.
      {"one column over every row", 3, 4, 0, {{2, 1, 4}}, {}, {}, {},
       {0x80, 255, 0x80, 0, 0x81, 255, 0x80, 0, 0x81, 255, 0x80, 0, 0x81, 255, 0x80, 0, 0x80, 255}},
      // Series 2 reaches past series 1 above and below in the same column.
      {"secondary around primary", 2, 5, 0, {{1, 2, 3}}, {{1, 1, 5}}, {}, {},
       {0x80, 127, 0x80, 255, 0x80, 0, 0x80, 255, 0x80, 0, 0x80, 255, 0x80, 127, 0x80, 255, 0x80, 127, 0x80, 255}},
      {"count 1.0 then zeros", 2, 96, 1, {}, {}, {1.0, 0.0, 0.0}, {},
       {0x85, 254, 0x85, 255, 0x83, 254, 0xFF, 255, 0xAF, 255}},
      // Slot 0 of series 2 is never stored; -0.0 sets only its sign bit.
      {"count 2.0, series 2 after series 1", 2, 160, 2, {}, {{2, 100, 100}}, {2.0, 0.0, 0.0}, {999.0, -0.0, 0.0},
       {0x85, 255, 0x80, 254, 0xFF, 255, 0xBF, 255, 0x80, 128, 0xF7, 255}},
      {"bits on every shade", 2, 96, 1, {{1, 1, 1}}, {{1, 1, 1}, {2, 1, 1}}, {1.0, 0.0, 0.0}, {0.0, 0.0, 0.0},
       {0x80, 1, 0x80, 128, 0x83, 254, 0x85, 255, 0x83, 254, 0xFF, 255, 0xAF, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StretchPicture picture(c.n, c.height, c.primary, c.secondary, c.k, c.series1, c.series2);

    const std::uint8_t header[18] = {0, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(c.n % 256),
                                     static_cast<std::uint8_t>(c.n / 256), static_cast<std::uint8_t>(c.height % 256),
                                     static_cast<std::uint8_t>(c.height / 256), 8, 0x20};
    Bytes expected(std::begin(header), std::end(header));
    expected.resize(sizeof header + c.packets.size());
    std::copy(c.packets.begin(), c.packets.end(), expected.begin() + sizeof header);
    EXPECT_TRUE(SameBytes(expected, ReferenceImage(picture.plain))) << "oracle";
    RecordingSink sink;
    EXPECT_TRUE(SameBytes(expected, FastImage(picture.picture, &sink))) << "fast path";
    RecordingSink pngSink;
    EXPECT_TRUE(PngShowsTga(expected, PngImage(picture.picture, &pngSink)));
  }
}

// Rows of one picture are alike. Where a stretch of words is as in the row
// before, and so is the run that reaches it, their packets are copied from
// there; the counts say exactly which words were, and the oracle that nothing
// that differs was copied.
TEST(WriterOracle, WordsAsInTheRowBeforeAreCopied) {
  // Row 1 holds the stored count and is never kept, so copying begins in row
  // 3. One line in each of 8 words over all 10 rows; a second line joins word
  // 3 at row 5. Words 1 to 7 are copied, except in row 5 word 3 (changed) and
  // word 4 (the run that reaches it began in word 3's new line).
  std::vector<Stretch> lines;
  for (std::uint32_t word = 0; word < 8; ++word) lines.push_back({64 * word + 10, 1, 10});
  std::vector<Stretch> joined = lines;
  joined.push_back({3 * 64 + 40, 5, 10});
  // Words 1 to 3 black over every row, after a run that begins in word 0 one
  // column later in every row: nothing after word 0 is as in the row before.
  std::vector<Stretch> movingStart;
  for (std::uint32_t x = 2; x < 64; ++x) movingStart.push_back({x, 1, std::min(x - 1, 40u)});
  for (std::uint32_t x = 64; x < 256; ++x) movingStart.push_back({x, 1, 40});
  // The same black words after a point that moves along word 0: the run
  // always begins at word 1, so words 2 and 3 (with no change of shade in
  // them) are copied.
  std::vector<Stretch> fixedStart;
  for (std::uint32_t y = 1; y <= 40; ++y) fixedStart.push_back({y + 1, y, y});
  for (std::uint32_t x = 64; x < 256; ++x) fixedStart.push_back({x, 1, 40});
  // Series 2 partly under series 1 (words 1 and 2) and series 1 alone (word
  // 3); a second column of series 1 in word 1 from row 10 to 20 changes it in
  // rows 10 and 21, where word 2 is written anew and only word 3 copied.
  std::vector<Stretch> under = {{100, 1, 30}, {130, 1, 30}};
  std::vector<Stretch> over = {{100, 1, 30}, {101, 10, 20}, {200, 1, 30}};

  struct Case {
    const char* name;
    int n, height;
    std::vector<Stretch> primary, secondary;
    std::uint64_t copied;
  };
  const Case cases[] = {
      {"a line in every word", 511, 10, lines, {}, 8 * 7},
      {"a line joins in row 5", 511, 10, joined, {}, 8 * 7 - 2},
      {"black words after a moving start", 320, 40, movingStart, {}, 0},
      {"black words after a fixed start", 320, 40, fixedStart, {}, 38 * 2},
      {"two series", 300, 30, over, under, 28 * 3 - 2 * 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StretchPicture picture(c.n, c.height, c.primary, c.secondary);
    RecordingSink sink;
    TgaEncoder::WordCounts counts;
    EXPECT_TRUE(SameBytes(ReferenceImage(picture.plain), FastImage(picture.picture, &sink, {}, 0, 0, &counts)));
    EXPECT_EQ(c.copied, counts.copied);
  }
}

// --- Random graphs: the real plotter and writer against the plain drawing and
// the per-pixel encoder.

enum class Shape { kRandomWalk, kNoise, kSpikes, kAlternating, kSparse, kSmallSteps };
constexpr int kShapeCount = 6;

const char* ShapeName(Shape shape) {
  switch (shape) {
    case Shape::kRandomWalk: return "random walk";
    case Shape::kNoise: return "uniform noise";
    case Shape::kSpikes: return "constant with spikes";
    case Shape::kAlternating: return "alternating extremes";
    case Shape::kSparse: return "sparse";
    case Shape::kSmallSteps: return "steps of 0 to 2 rows";
  }
  return "?";
}

// How series 2 relates to series 1.
enum class Partner { kOwnShape, kMirror, kNearlyEqual };
constexpr int kPartnerCount = 3;

const char* PartnerName(Partner partner) {
  switch (partner) {
    case Partner::kOwnShape: return "series 2 of another shape";
    case Partner::kMirror: return "series 2 mirrored, crossing series 1";
    case Partner::kNearlyEqual: return "series 2 within a row of series 1";
  }
  return "?";
}

void FillValues(Shape shape, int n, int height, std::mt19937_64& rng, double* slots) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> step(0.0, 3.0);
  std::bernoulli_distribution rare(std::min(1.0, 2.0 / n));
  std::uniform_int_distribution<int> smallStep(-2, 2);
  double walk = 100.0 * unit(rng) - 50.0;
  int level = height / 2;
  for (int x = 1; x <= n; ++x) {
    switch (shape) {
      case Shape::kRandomWalk: walk += step(rng); slots[x] = walk; break;
      case Shape::kNoise: slots[x] = 2000.0 * unit(rng) - 1000.0; break;
      case Shape::kSpikes: slots[x] = unit(rng) < 1.0 / 16 ? 200.0 * unit(rng) - 100.0 : 7.25; break;
      case Shape::kAlternating: slots[x] = x % 2 != 0 ? 100.0 + unit(rng) : -100.0 - unit(rng); break;
      case Shape::kSparse: slots[x] = rare(rng) ? 50.0 + 50.0 * unit(rng) : 0.001 * unit(rng); break;
      case Shape::kSmallSteps:
        // Whole numbers 0..height - 1 with both ends reached: alone, one unit
        // is one row, so neighbours land on the same row, one row apart or two.
        level = std::clamp(level + smallStep(rng), 0, height - 1);
        slots[x] = x == 1 ? 0.0 : x == n ? height - 1.0 : level;
        break;
    }
  }
}

struct GraphCase {
  int n;
  int height;
  GraphStyle style;
  bool twoSeries;
  std::uint8_t k;
  Shape shape;
  Partner partner = Partner::kOwnShape;
};

std::string Describe(const GraphCase& c) {
  std::ostringstream text;
  text << "n=" << c.n << " height=" << c.height << " k=" << int{c.k} << (c.twoSeries ? " two series" : " one series")
       << (c.style == GraphStyle::kLines ? " lines " : " points ") << ShapeName(c.shape);
  if (c.twoSeries) text << ", " << PartnerName(c.partner);
  return text.str();
}

bool FitsCapacity(int n, int height, int k) {
  return static_cast<long long>(n) * height >= 64LL * (static_cast<long long>(k) * n + 1);
}

// A graph plotted both ways: by the product into column intervals, and pixel
// by pixel in the test. The pictures point into the members.
struct Graph {
  ValueSeries series;
  SeriesColumns columns1, columns2;
  std::unique_ptr<BitRaster> bits1, bits2;
  GraphPicture picture;
  ReferencePicture plain;
};

std::unique_ptr<Graph> PlotGraph(const GraphCase& c, std::mt19937_64& rng) {
  auto graph = std::make_unique<Graph>();
  ValueSeries& series = graph->series;
  series.count = c.n;
  series.series1 = AllocateZeroedArray<double>(65536);
  series.series1[0] = c.k;
  double* slots1 = series.series1.get();
  FillValues(c.shape, c.n, c.height, rng, slots1);
  if (c.twoSeries) {
    series.series2 = AllocateZeroedArray<double>(65536);
    double* slots2 = series.series2.get();
    slots2[0] = -12345.0;  // never stored
    const auto [low1, high1] = std::minmax_element(slots1 + 1, slots1 + c.n + 1);
    const double middle = *low1 / 2 + *high1 / 2;
    std::uniform_int_distribution<int> offset(-1, 1);
    for (int x = 1; x <= c.n; ++x) {
      switch (c.partner) {
        case Partner::kOwnShape: break;
        case Partner::kMirror: slots2[x] = 2 * middle - slots1[x]; break;
        case Partner::kNearlyEqual: slots2[x] = slots1[x] + (*high1 - *low1) / (c.height - 1) * offset(rng); break;
      }
    }
    if (c.partner == Partner::kOwnShape) {
      FillValues(static_cast<Shape>((static_cast<int>(c.shape) + 2) % kShapeCount), c.n, c.height, rng, slots2);
    }
  }
  series.high = series.low = series.series1[1];
  for (const double* slots : {series.series1.get(), series.series2.get()}) {
    if (slots == nullptr) continue;
    for (int x = 1; x <= c.n; ++x) {
      series.high = std::max(series.high, slots[x]);
      series.low = std::min(series.low, slots[x]);
    }
  }
  if (series.high == series.low) {  // a flat draw: lift one value
    series.series1[c.n] += 1.0;
    series.high += 1.0;
  }
  if (PlotValueSeries(series, c.height, c.style, &graph->columns1, &graph->columns2) != PlotResult::kPlotted) {
    ADD_FAILURE() << "plotting failed: " << Describe(c);
    return nullptr;
  }
  const bool lines = c.style == GraphStyle::kLines;
  graph->bits1 = std::make_unique<BitRaster>(quarvel_test::DrawSeries(
      std::vector<double>(slots1 + 1, slots1 + c.n + 1), series.low, series.high, c.height, lines));
  if (c.twoSeries) {
    const double* slots2 = series.series2.get();
    graph->bits2 = std::make_unique<BitRaster>(quarvel_test::DrawSeries(
        std::vector<double>(slots2 + 1, slots2 + c.n + 1), series.low, series.high, c.height, lines));
  }

  GraphPicture& picture = graph->picture;
  picture.width = c.n;
  picture.height = c.height;
  picture.primary = graph->columns1.get();
  picture.secondary = c.twoSeries ? graph->columns2.get() : nullptr;
  picture.series1 = series.series1.get();
  picture.series2 = series.series2.get();
  ReferencePicture& plain = graph->plain;
  plain.width = c.n;
  plain.height = c.height;
  plain.primary = graph->bits1.get();
  plain.secondary = graph->bits2.get();
  plain.storedSeriesCount = c.k;
  plain.series1 = series.series1.get();
  plain.series2 = series.series2.get();
  return graph;
}

// Plots the case and compares both encoders; blocks: the hand-overs seen.
::testing::AssertionResult FastMatchesOracle(const GraphCase& c, std::mt19937_64& rng,
                                             std::size_t* blocks = nullptr) {
  const std::unique_ptr<Graph> graph = PlotGraph(c, rng);
  if (!graph) return ::testing::AssertionFailure() << Describe(c);
  const Bytes oracle = ReferenceImage(graph->plain);
  RecordingSink sink;
  const Bytes fast = FastImage(graph->picture, &sink);
  if (blocks != nullptr) *blocks = sink.blocks.size();
  const ::testing::AssertionResult same = SameBytes(oracle, fast);
  if (!same) return ::testing::AssertionFailure() << Describe(c) << ": " << same.message();
  const ::testing::AssertionResult handOver = WholeBlocksThenRest(sink);
  if (!handOver) return ::testing::AssertionFailure() << Describe(c) << ": " << handOver.message();
  // With an output thread from the start, and one that starts after the
  // first three hand-overs, so that the slots change hands mid-picture.
  for (const std::uint64_t inlineBytes : {std::uint64_t{0}, std::uint64_t{3} * kThreadPlan.handOver}) {
    RecordingSink late;
    late.slow = true;
    const ::testing::AssertionResult threaded =
        SameBytes(oracle, FastImage(graph->picture, &late, kThreadPlan, 2, inlineBytes));
    const ::testing::AssertionResult lateHandOver = WholeBlocksThenRest(late, kThreadPlan.handOver);
    for (const auto* result : {&threaded, &lateHandOver}) {
      if (!*result) {
        return ::testing::AssertionFailure() << Describe(c) << ", output thread after " << inlineBytes
                                             << " bytes: " << result->message();
      }
    }
  }
  // The PNG of the same picture, directly and through an output thread that
  // starts after the first hand-over: the same bytes either way.
  RecordingSink pngSink;
  const Bytes png = PngImage(graph->picture, &pngSink, kThreadPlan);
  RecordingSink latePng;
  latePng.slow = true;
  const Bytes threadedPng = PngImage(graph->picture, &latePng, kThreadPlan, 2, kThreadPlan.handOver);
  for (const auto& result : {PngShowsTga(oracle, png), WholeChunks(pngSink), SameBytes(png, threadedPng),
                             WholeChunks(latePng)}) {
    if (!result) return ::testing::AssertionFailure() << Describe(c) << ", PNG: " << result.message();
  }
  return ::testing::AssertionSuccess();
}

struct SeriesConfig {
  std::uint8_t k;
  bool twoSeries;
};
constexpr SeriesConfig kConfigs[] = {{0, false}, {0, true}, {1, false}, {2, true}};

TEST(WriterOracle, FastPathMatchesPerPixelWalkOnRandomGraphs) {
  std::mt19937_64 rng(20240611);
  // Widths around multiples of 8 and 64, and around 4096 columns, where the
  // summary of the column sets moves to its next word.
  struct Sizes {
    std::vector<int> widths, heights;
  };
  const Sizes sizes[] = {
      {{2, 3, 7, 8, 9, 15, 16, 17, 63, 64, 65, 127, 128, 129, 200, 1000}, {2, 3, 31, 32, 64, 65, 129, 300}},
      {{4095, 4096, 4097, 8193}, {2, 3, 33, 129}},
  };
  unsigned rotation = 0;
  int graphs = 0;
  for (const Sizes& group : sizes) {
    for (int n : group.widths) {
      for (int height : group.heights) {
        for (const SeriesConfig& config : kConfigs) {
          if (!FitsCapacity(n, height, config.k)) continue;
          const GraphCase c{n,
                            height,
                            rotation % 2 == 0 ? GraphStyle::kLines : GraphStyle::kPoints,
                            config.twoSeries,
                            config.k,
                            static_cast<Shape>(rotation / 2 % kShapeCount),
                            static_cast<Partner>(rotation / 3 % kPartnerCount)};
          ++rotation;
          ++graphs;
          EXPECT_TRUE(FastMatchesOracle(c, rng));
        }
      }
    }
  }
  // Sizes near the capacity limit put the end of the stream anywhere in a row.
  std::uniform_int_distribution<int> width(2, 300);
  std::uniform_int_distribution<int> extra(0, 40);
  std::uniform_int_distribution<int> pick(0, 3);
  for (int i = 0; i < 120; ++i) {
    const SeriesConfig config = kConfigs[pick(rng)];
    const int n = width(rng);
    const long long bits = 64LL * (config.k * n + 1);
    const int height = static_cast<int>(std::max<long long>(2, (bits + n - 1) / n)) + extra(rng);
    const GraphCase c{n,
                      height,
                      i % 2 == 0 ? GraphStyle::kLines : GraphStyle::kPoints,
                      config.twoSeries,
                      config.k,
                      static_cast<Shape>(i / 2 % kShapeCount),
                      static_cast<Partner>(i / 3 % kPartnerCount)};
    ASSERT_TRUE(FitsCapacity(n, height, config.k)) << Describe(c);
    ++graphs;
    EXPECT_TRUE(FastMatchesOracle(c, rng));
  }
  EXPECT_GT(graphs, 440);
}

// The fast ways are taken where they pay, and there give the oracle's bytes:
// the words of a walk alternate between its shade and the background; noise
// changes at so many columns that its rows go eight columns at a time; only
// where two series meet, or stored values lie under a series, does a word
// look up the shade of each change; and words as in the row before are
// copied from it, most of all in noise, whose lines span many rows.
TEST(WriterOracle, CommonPicturesTakeTheFastWays) {
  struct Case {
    GraphCase graph;
    double alternatingAtLeast;  // of the words visited
    double denseAtLeast;        // of the alternating words
    double denseAtMost;
    bool mixed;                 // some words look up their shades
    double copiedAtLeast;       // of the words visited
  };
  const Case cases[] = {
      {{2000, 400, GraphStyle::kLines, false, 0, Shape::kRandomWalk}, 0.99, 0.0, 0.1, false, 0.1},
      {{2000, 400, GraphStyle::kLines, false, 0, Shape::kNoise}, 0.99, 0.8, 1.0, false, 0.5},
      {{2000, 400, GraphStyle::kLines, true, 0, Shape::kRandomWalk, Partner::kMirror}, 0.9, 0.0, 0.1, true, 0.08},
      {{2000, 400, GraphStyle::kLines, true, 2, Shape::kNoise, Partner::kNearlyEqual}, 0.0, 0.0, 1.0, true, 0.2},
  };
  std::mt19937_64 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.graph));
    const std::unique_ptr<Graph> graph = PlotGraph(c.graph, rng);
    ASSERT_TRUE(graph);
    RecordingSink sink;
    TgaEncoder::WordCounts counts;
    EXPECT_TRUE(SameBytes(ReferenceImage(graph->plain), FastImage(graph->picture, &sink, {}, 0, 0, &counts)));
    const double words = static_cast<double>(counts.alternating + counts.mixed);
    ASSERT_GT(words, 0);
    EXPECT_GE(static_cast<double>(counts.alternating), c.alternatingAtLeast * words);
    EXPECT_GE(static_cast<double>(counts.dense), c.denseAtLeast * static_cast<double>(counts.alternating));
    EXPECT_LE(static_cast<double>(counts.dense), c.denseAtMost * static_cast<double>(counts.alternating))
        << "sparse words take their changes one by one";
    EXPECT_EQ(c.mixed, counts.mixed != 0);
    const double visited = words + static_cast<double>(counts.copied);
    EXPECT_GE(static_cast<double>(counts.copied), c.copiedAtLeast * visited);
  }
}

// The stream's doubles read back from the oracle's pixels, in the order of
// the format: count, series 1, series 2; every pixel after them is plain.
void ExpectStreamInPixels(const Bytes& image, const GraphCase& c, const GraphPicture& picture) {
  Bytes pixels;
  for (std::size_t i = 18; i + 1 < image.size(); i += 2) pixels.insert(pixels.end(), image[i] - 127u, image[i + 1]);
  ASSERT_EQ(static_cast<std::size_t>(c.n) * c.height, pixels.size()) << Describe(c);
  std::vector<double> expected(picture.series1, picture.series1 + c.n + 1);
  if (c.k == 2) expected.insert(expected.end(), picture.series2 + 1, picture.series2 + c.n + 1);
  std::size_t p = 0;
  for (std::size_t d = 0; d < expected.size(); ++d) {
    std::uint8_t bytes[8] = {};
    for (unsigned j = 0; j < 64; ++j, ++p) {
      const std::uint8_t shade = pixels[p];
      if (shade == 254 || shade == 128 || shade == 1) bytes[7 - j / 8] |= static_cast<std::uint8_t>(1u << (j % 8));
    }
    std::uint64_t got = 0, want;
    for (int b = 7; b >= 0; --b) got = (got << 8) | bytes[b];
    std::memcpy(&want, &expected[d], sizeof want);
    ASSERT_EQ(want, got) << Describe(c) << ": double " << d;
  }
  for (; p < pixels.size(); ++p) {
    ASSERT_TRUE(pixels[p] == 255 || pixels[p] == 127 || pixels[p] == 0) << Describe(c) << ": pixel " << p;
  }
}

TEST(WriterOracle, StreamEndingAtTheLastPixelOrInsideARow) {
  struct Size {
    int n, height;
    std::uint8_t k;
  };
  // 64 x 65 and 64 x 129 end the stream on the last pixel, 65 x 65 one pixel
  // before it; the rest end inside a row.
  const Size sizes[] = {{64, 65, 1}, {64, 129, 2}, {65, 65, 1}, {9, 72, 1}, {1000, 65, 1}, {1000, 129, 2}};
  std::mt19937_64 rng(77);
  for (const Size& size : sizes) {
    ASSERT_TRUE(FitsCapacity(size.n, size.height, size.k));
    for (int i = 0; i < 2 * kShapeCount; ++i) {
      const GraphCase c{size.n,        size.height, i % 2 == 0 ? GraphStyle::kLines : GraphStyle::kPoints,
                        size.k == 2,   size.k,      static_cast<Shape>(i / 2),
                        static_cast<Partner>(i % kPartnerCount)};
      const std::unique_ptr<Graph> graph = PlotGraph(c, rng);
      ASSERT_TRUE(graph);
      const Bytes oracle = ReferenceImage(graph->plain);
      ExpectStreamInPixels(oracle, c, graph->picture);
      RecordingSink sink;
      EXPECT_TRUE(SameBytes(oracle, FastImage(graph->picture, &sink))) << Describe(c);
      RecordingSink pngSink;
      EXPECT_TRUE(PngShowsTga(oracle, PngImage(graph->picture, &pngSink))) << Describe(c);
    }
  }
}

TEST(WriterOracle, StageHandsOverWholeBlocksThenTheRest) {
  // A stored stream changes shade every pixel or two: many blocks. 12000
  // columns of noise give more than one block per row.
  std::mt19937_64 rng(5);
  std::size_t blocks = 0;
  EXPECT_TRUE(FastMatchesOracle({1000, 129, GraphStyle::kLines, true, 2, Shape::kNoise}, rng, &blocks));
  EXPECT_GE(blocks, 5u);
  EXPECT_TRUE(FastMatchesOracle({12000, 65, GraphStyle::kLines, true, 1, Shape::kNoise}, rng, &blocks));
  EXPECT_GE(blocks, 65u);

  // The last block at its bounds: 18 header bytes and two per packet, in
  // rows of one packet, of a few and of many.
  struct Case {
    unsigned packets;
    std::vector<std::size_t> blocks;
  };
  const Case cases[] = {{4086, {8190}}, {4087, {8192}}, {4088, {8192, 2}}, {8183, {8192, 8192}},
                        {8184, {8192, 8192, 2}}};
  for (const Case& c : cases) {
    for (const unsigned perRow : {1u, 7u, 300u}) {
      SCOPED_TRACE(std::to_string(c.packets) + " packets, " + std::to_string(perRow) + " a row");
      const std::size_t rowRoom = 2 * perRow + kRunOverrun;
      std::vector<std::uint8_t> area(PacketStage::AreaSize(rowRoom));
      RecordingSink sink;
      PacketStage stage(area.data(), rowRoom, &sink, 64, 64);
      std::uint8_t* out = stage.cursor();
      for (unsigned i = 0; i + 1 < c.packets; ++i) {
        out = PutRun(out, 1, i % 2 == 0 ? 0 : 255);
        if ((i + 1) % perRow == 0) {
          stage.EndRow(out);
          out = stage.cursor();
        }
      }
      stage.EndRow(out);
      ASSERT_TRUE(stage.Finish(PutRun(stage.cursor(), 1, (c.packets - 1) % 2 == 0 ? 0 : 255)));
      EXPECT_EQ(c.blocks, sink.blocks);
      EXPECT_TRUE(WholeBlocksThenRest(sink));
      ASSERT_EQ(18 + 2u * c.packets, sink.bytes.size());
      for (unsigned i = 0; i < c.packets; ++i) {
        ASSERT_EQ(0x80, sink.bytes[18 + 2 * i]) << "packet " << i;
        ASSERT_EQ(i % 2 == 0 ? 0 : 255, sink.bytes[19 + 2 * i]) << "packet " << i;
      }
    }
  }
}

// A sink done with each hand-over when it returns gets them all from one
// slot, so the others are never touched; one that reads them later gets them
// from each slot in turn, and through an output thread that starts after the
// first hand-overs, one slot serves until it does.
TEST(WriterOracle, OneSlotServesASinkDoneOnReturn) {
  class LaterReadingSink : public RecordingSink {
   public:
    bool ReadsLater() const override { return true; }
  };
  std::mt19937_64 rng(11);
  const std::unique_ptr<Graph> graph = PlotGraph({1000, 300, GraphStyle::kLines, true, 2, Shape::kNoise}, rng);
  ASSERT_TRUE(graph);
  const Bytes oracle = ReferenceImage(graph->plain);
  const auto distinct = [](const RecordingSink& sink, std::size_t from) {
    return std::set<const std::uint8_t*>(sink.starts.begin() + static_cast<std::ptrdiff_t>(from),
                                         sink.starts.end() - 1).size();  // the last holds the rest
  };

  RecordingSink done;
  EXPECT_TRUE(SameBytes(oracle, FastImage(graph->picture, &done, kThreadPlan)));
  ASSERT_GE(done.starts.size(), 6u);
  EXPECT_EQ(1u, distinct(done, 0));

  LaterReadingSink later;
  EXPECT_TRUE(SameBytes(oracle, FastImage(graph->picture, &later, kThreadPlan)));
  EXPECT_EQ(kThreadPlan.slots, distinct(later, 0));

  // The thread takes over after three hand-overs.
  RecordingSink threaded;
  threaded.slow = true;
  EXPECT_TRUE(SameBytes(oracle, FastImage(graph->picture, &threaded, kThreadPlan, 2, 3 * kThreadPlan.handOver)));
  ASSERT_GE(threaded.starts.size(), 8u);
  EXPECT_EQ(1u, std::set<const std::uint8_t*>(threaded.starts.begin(), threaded.starts.begin() + 3).size());
  EXPECT_EQ(kThreadPlan.slots, distinct(threaded, 4));
}

// Points at the two extremes of a tall picture leave one background run over
// nearly every row (about 1.3 million pixels here). Its full packets must
// leave row by row: kept to the end, they would not fit the staging area.
// So when the last row is done, less than a block and that row wait.
TEST(WriterOracle, BackgroundRunOverManyRowsLeavesRowByRow) {
  std::mt19937_64 rng(3);
  const GraphCase c{20, 65535, GraphStyle::kPoints, false, 0, Shape::kAlternating};
  const std::unique_ptr<Graph> graph = PlotGraph(c, rng);
  ASSERT_TRUE(graph);
  RecordingSink sink;
  TgaEncoder encoder(graph->picture);
  ASSERT_TRUE(encoder.Allocate());
  encoder.Begin(&sink);
  for (std::uint32_t y = 1; y <= static_cast<std::uint32_t>(c.height); ++y) encoder.EncodeRow(y);
  const std::size_t beforeFinish = sink.bytes.size();
  ASSERT_TRUE(encoder.Finish());
  const Bytes oracle = ReferenceImage(graph->plain);
  EXPECT_TRUE(SameBytes(oracle, sink.bytes));
  EXPECT_GT(oracle.size(), 2u * kHandOverSize);
  EXPECT_LT(sink.bytes.size() - beforeFinish, kHandOverSize + 2u * (c.n + 1));
  EXPECT_TRUE(WholeBlocksThenRest(sink));
}

// The output thread takes the blocks after the first inlineBytes where a
// second processor may be used, and none where only one may: bytes alone
// cannot tell, as the same bytes arrive either way.
TEST(WriterOracle, OutputThreadStartsOnlyWithASecondProcessor) {
  struct Case {
    unsigned (*processors)();
    std::uint64_t inlineBytes;
    std::uint64_t threadWrites;
  };
  const Case cases[] = {
      {[] { return 2u; }, 0, 6},
      {[] { return 2u; }, 2 * 8192, 4},
      {[] { return 1u; }, 0, 0},
      {nullptr, 0, 6},  // no count asked: a thread is always worth it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("inline " + std::to_string(c.inlineBytes) + ", thread writes " + std::to_string(c.threadWrites));
    RecordingSink target;
    OverlappedSink sink(&target, 2, c.inlineBytes, c.processors);
    const std::vector<std::uint8_t> block(8192, 0x80);
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(sink.Write(block.data(), block.size()));
    EXPECT_TRUE(sink.Flush());
    sink.Stop();
    EXPECT_EQ(c.threadWrites, sink.writtenByThread());
    EXPECT_EQ(6 * block.size(), target.bytes.size());
  }
}

// A sink whose second write fails, and that keeps the size of each.
class FailingSink : public ByteSink {
 public:
  bool Write(const std::uint8_t*, std::size_t size) override {
    sizes.push_back(size);
    return sizes.size() < 2;
  }
  std::vector<std::size_t> sizes;
};

// After a failed hand-over the encoder may be given the remaining rows (only
// Finish reports the failure); every row is then written over the one
// before, which is no row to copy from (AddressSanitizer would see the
// overlapping copy), and nothing more reaches the sink.
TEST(WriterOracle, RowsAfterAFailedHandOverAreDroppedSafely) {
  std::vector<Stretch> lines;
  for (std::uint32_t x = 1; x <= 3000; x += 3) lines.push_back({x, 1, 200});
  const StretchPicture picture(3000, 200, lines, {});
  TgaEncoder encoder(picture.picture);
  ASSERT_TRUE(encoder.Allocate());
  FailingSink sink;
  encoder.Begin(&sink);
  std::uint64_t copiedBefore = 0;  // by the rows begun before the failure
  for (std::uint32_t y = 1; y <= 200; ++y) {
    const bool failedBefore = encoder.failed();
    encoder.EncodeRow(y);
    if (!failedBefore) copiedBefore = encoder.wordCounts().copied;
  }
  EXPECT_TRUE(encoder.failed());
  EXPECT_FALSE(encoder.Finish());
  EXPECT_EQ(2u, sink.sizes.size());
  EXPECT_GT(copiedBefore, 0u) << "rows before the failure were copied";
  EXPECT_EQ(copiedBefore, encoder.wordCounts().copied) << "a row was copied from one written over";
}

// After a hand-over fails, nothing more reaches the sink, the rest of the row
// included, and the end reports the failure.
TEST(WriterOracle, StageWritesNothingAfterAFailedHandOver) {
  const std::size_t rowRoom = 2 * 5000 + kRunOverrun;
  std::vector<std::uint8_t> area(PacketStage::AreaSize(rowRoom));
  FailingSink sink;
  PacketStage stage(area.data(), rowRoom, &sink, 64, 64);
  for (int row = 0; row < 4 && !stage.failed(); ++row) {
    std::uint8_t* out = stage.cursor();
    for (int i = 0; i < 5000; ++i) out = PutRun(out, 1, i % 2 == 0 ? 0 : 255);
    stage.EndRow(out);  // 10000 bytes a row: the second row fills the second block and a third
  }
  EXPECT_TRUE(stage.failed());
  EXPECT_FALSE(stage.Finish(PutRun(stage.cursor(), 1, 0)));
  EXPECT_EQ(std::vector<std::size_t>({8192, 8192}), sink.sizes);
}

// The same through an output thread that is slower than the drawing: a
// write that fails there stops the stage at a later hand-over, and the blocks
// queued behind the failed one never reach the sink.
TEST(WriterOracle, OutputThreadWritesNothingAfterAFailedWrite) {
  class SlowFailingSink : public ByteSink {
   public:
    explicit SlowFailingSink(std::size_t failing) : failing_(failing) {}
    bool Write(const std::uint8_t*, std::size_t size) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      sizes.push_back(size);
      return sizes.size() != failing_;
    }
    std::vector<std::size_t> sizes;

   private:
    std::size_t failing_;
  };
  for (const std::size_t failing : {1u, 2u, 3u}) {
    SCOPED_TRACE("write " + std::to_string(failing) + " fails");
    const std::size_t rowRoom = 2 * 5000 + kRunOverrun;
    std::vector<std::uint8_t> area(PacketStage::AreaSize(rowRoom, kThreadPlan));
    SlowFailingSink target(failing);
    OverlappedSink sink(&target, kThreadPlan.slots - 1);
    PacketStage stage(area.data(), rowRoom, &sink, 64, 64, kThreadPlan);
    int row = 0;
    for (; row < 100 && !stage.failed(); ++row) {
      std::uint8_t* out = stage.cursor();
      for (int i = 0; i < 5000; ++i) out = PutRun(out, 1, i % 2 == 0 ? 0 : 255);
      stage.EndRow(out);
    }
    EXPECT_TRUE(stage.failed());
    EXPECT_LT(row, 100) << "the drawing went on to the end";
    EXPECT_FALSE(stage.Finish(PutRun(stage.cursor(), 1, 0)));
    sink.Stop();
    ASSERT_EQ(failing, target.sizes.size()) << "blocks behind the failed write were written";
    for (std::size_t i = 0; i < failing; ++i) {
      EXPECT_EQ(0u, target.sizes[i] % 8192);
      EXPECT_GE(target.sizes[i], kThreadPlan.handOver);
    }
  }
}

}  // namespace
// --- The PNG.

// The PNG costs what its rows change: a row that repeats the one above but
// where a column starts or stops costs a few bits for every 258 pixels and a
// few bytes for each change, and the stored values about a bit and a half
// each. With deflate's fixed codes instead, or a copy that is not 258 long,
// the rows alone would cost several times as much. The rows filtered None
// (row 1, here) are runs too: a line along them costs about what it costs
// lower down, and a walk at height 2, all of it in rows 1 and 2, about what
// its TGA does, past the fixed parts (the PNG of the same picture with
// nothing drawn); with a literal for each drawn pixel they would cost ten
// and five times as much.
TEST(WriterOracle, PngCostsWhatTheRowsChange) {
  const auto pngSize = [](const GraphPicture& picture) {
    RecordingSink sink;
    return PngImage(picture, &sink).size();
  };
  std::vector<Stretch> line, steps, topLine, bottomLine;
  for (std::uint32_t x = 1; x <= 16512; ++x) line.push_back({x, 50, 50});
  for (std::uint32_t x = 1; x <= 16512; ++x) steps.push_back({x, x / 256 + 1, x / 256 + 2});  // about four changes a row
  for (std::uint32_t x = 1; x <= 65535; ++x) topLine.push_back({x, 1, 1});
  for (std::uint32_t x = 1; x <= 65535; ++x) bottomLine.push_back({x, 100, 100});
  std::vector<double> values(1001);
  std::mt19937_64 rng(9);
  for (double& v : values) v = std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
  values[0] = 1;
  const StretchPicture flat(16512, 100, line, {}), stepped(16512, 66, steps, {});
  const StretchPicture stored(1000, 65, {}, {}, 1, values);
  const StretchPicture top(65535, 100, topLine, {}), bottom(65535, 100, bottomLine, {});
  const std::unique_ptr<Graph> walk = PlotGraph({4097, 2, GraphStyle::kLines, false, 0, Shape::kRandomWalk}, rng);
  ASSERT_TRUE(walk);
  RecordingSink walkTgaSink;
  const std::size_t walkTga = FastImage(walk->picture, &walkTgaSink).size();
  const StretchPicture blank(4097, 2, {}, {});
  struct Case {
    const char* name;
    const GraphPicture& picture;
    std::size_t most;  // bytes
  };
  const Case cases[] = {
      // 2 bits per 258 background pixels: 16 bytes a row and a few for its
      // ends (fixed codes would take 104), and the rows around the line.
      {"a flat line", flat.picture, 100 * 24 + 3 * 256},
      {"steps", stepped.picture, 66 * (24 + 4 * 4) + 256},
      // 64 x 1001 stored pixels at 1.5 bits each, about 12 KB.
      {"stored values", stored.picture, 12600},
      {"a flat line in row 1", top.picture, 2 * pngSize(bottom.picture)},
      {"a walk at height 2", walk->picture, walkTga + pngSize(blank.picture)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    const Bytes png = PngImage(c.picture, &sink);
    EXPECT_LE(png.size(), c.most);
    RecordingSink tgaSink;
    EXPECT_TRUE(PngShowsTga(FastImage(c.picture, &tgaSink), png));
  }
}

// The rows of stored values are mostly copies of the same bits from
// before, which an inflater makes far faster than one literal a pixel: on a
// wide picture of a walk's values, fewer than one symbol for every eight
// stored pixels (about one for ten), with traces through those rows,
// where a copy must stop, and the rows after them counted in. Literals
// alone would take one a pixel.
TEST(WriterOracle, PngStoredValuesAreMostlyCopies) {
  constexpr int kN = 4096;
  struct Case {
    const char* name;
    std::uint8_t k;
    std::vector<Stretch> primary, secondary;
  };
  std::vector<Stretch> rising, crossing;  // through every stored row
  for (std::uint32_t x = 1; x <= kN; ++x) {
    rising.push_back({x, x / 32 + 1, x / 32 + 2});
    crossing.push_back({x, 140 - x / 32, 140 - x / 32});
  }
  const Case cases[] = {
      {"one series", 1, rising, {}},
      {"two series", 2, rising, crossing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(11);
    std::normal_distribution<double> step(0.0, 1.0);
    std::vector<double> series1(kN + 1), series2(kN + 1);
    double level = 1000;
    for (double& v : series1) v = std::round((level += step(rng)) * 1e4) / 1e4;
    for (double& v : series2) v = std::round((level += step(rng)) * 1e4) / 1e4;
    series1[0] = c.k;
    const StretchPicture picture(kN, 140, c.primary, c.secondary, c.k, series1, series2);
    RecordingSink sink;
    const Bytes png = PngImage(picture.picture, &sink);
    const DecodedPng decoded = DecodePng(png);
    ASSERT_EQ("", decoded.error);
    const std::uint64_t storedPixels = StreamPixelCount(c.k, kN);
    EXPECT_LT(decoded.literals + decoded.copies, storedPixels / 8)
        << decoded.literals << " literals, " << decoded.copies << " copies";
    // What makes them quicker to inflate: literals (the traces' pixels and
    // the runs' first bytes among them) fewer than two for three copies,
    // where one try a place left about as many as the copies, and no copy
    // from the stream that leaves zlib one or two bytes after its steps of
    // three.
    EXPECT_LT(decoded.literals, decoded.copies * 2 / 3) << decoded.literals << " literals, " << decoded.copies << " copies";
    EXPECT_EQ(0u, decoded.farCopiesOffThrees);
    RecordingSink tgaSink;
    EXPECT_TRUE(PngShowsTga(FastImage(picture.picture, &tgaSink), png));
  }
}

// After a failed hand-over the rest of the rows are written over each other
// in one place, nothing more reaches the sink, and the end reports it.
TEST(WriterOracle, PngRowsAfterAFailedHandOverAreDroppedSafely) {
  std::mt19937_64 rng(8);
  const std::unique_ptr<Graph> graph = PlotGraph({3000, 400, GraphStyle::kLines, true, 2, Shape::kNoise}, rng);
  ASSERT_TRUE(graph);
  PngEncoder encoder(graph->picture);
  ASSERT_TRUE(encoder.Allocate(HandOverPlan{8192, 2}));
  FailingSink sink;
  encoder.Begin(&sink);
  for (std::uint32_t y = 1; y <= 400; ++y) encoder.EncodeRow(y);
  EXPECT_TRUE(encoder.failed());
  EXPECT_FALSE(encoder.Finish());
  EXPECT_EQ(2u, sink.sizes.size());
}

}  // namespace quarvel

namespace quarvel {
namespace {

unsigned OneProcessor() { return 1; }

// The PNG coded in the bands that begin at the given rows (none given: the
// picture's own cut), on one thread or two, into the sink directly or
// through a slow output thread.
struct BandedPng {
  Bytes bytes;
  unsigned bands = 0;
  bool twoThreads = false;
};
BandedPng PngInBands(const GraphPicture& picture, const std::vector<std::uint32_t>& cuts, bool oneThread,
                     unsigned lag, RecordingSink* sink) {
  PngEncoder encoder(picture, oneThread ? OneProcessor : nullptr);
  if (!cuts.empty()) encoder.CutBefore(cuts.data(), static_cast<unsigned>(cuts.size()));
  BandedPng png;
  png.bytes = EncodeWith(encoder, picture, sink, kThreadPlan, lag, 0);
  png.bands = encoder.bandCount();
  png.twoThreads = encoder.twoThreads();
  return png;
}

// Two walks of 2000 values stored at height 300, where cuts may fall in
// the stored rows, after them and in the last row.
struct BandsWalk {
  static constexpr int kN = 2000;
  static constexpr int kHeight = 300;
  std::unique_ptr<Graph> graph;
  std::uint32_t lastStored = 0;  // the last row that carries stored values
};
BandsWalk WalkForBands(std::mt19937_64& rng) {
  BandsWalk walk;
  walk.graph = PlotGraph({BandsWalk::kN, BandsWalk::kHeight, GraphStyle::kLines, true, 2, Shape::kRandomWalk}, rng);
  walk.lastStored = static_cast<std::uint32_t>((StreamPixelCount(2, BandsWalk::kN) + BandsWalk::kN - 1) / BandsWalk::kN);
  return walk;
}

// Bands cut anywhere join into one stream that shows the TGA's pixels, and
// the bytes are the same on one thread, on two, and through an output
// thread that reads the hand-overs later; the cut depends on the picture
// alone, and a picture of little work is one band.
TEST(WriterOracle, PngBandsJoinIntoTheSameBytesOnOneThreadOrTwo) {
  std::mt19937_64 rng(41);
  const BandsWalk walk = WalkForBands(rng);
  ASSERT_TRUE(walk.graph);
  struct Case {
    const char* name;
    std::vector<std::uint32_t> cuts;
  };
  const Case cases[] = {
      {"a picture of little work: one band", {}},
      {"inside the stored rows", {walk.lastStored / 2}},
      {"at the last stored row", {walk.lastStored}},
      {"after the last stored row", {walk.lastStored + 1, walk.lastStored + 2}},
      {"in the last row", {BandsWalk::kHeight}},
      {"many bands, one of a single row", {2, 3, walk.lastStored / 2, walk.lastStored, 200, BandsWalk::kHeight}},
  };
  RecordingSink tgaSink;
  const Bytes tga = FastImage(walk.graph->picture, &tgaSink);
  std::size_t oneBand = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink one, two, late;
    late.slow = true;
    const BandedPng sequential = PngInBands(walk.graph->picture, c.cuts, true, 0, &one);
    const BandedPng threaded = PngInBands(walk.graph->picture, c.cuts, false, 0, &two);
    const BandedPng overlapped = PngInBands(walk.graph->picture, c.cuts, false, 2, &late);
    EXPECT_EQ(c.cuts.size() + 1, sequential.bands);
    EXPECT_FALSE(sequential.twoThreads);
    EXPECT_EQ(sequential.bands > 1, threaded.twoThreads);
    EXPECT_TRUE(PngShowsTga(tga, sequential.bytes));
    EXPECT_TRUE(SameBytes(sequential.bytes, threaded.bytes));
    EXPECT_TRUE(SameBytes(sequential.bytes, overlapped.bytes));
    EXPECT_TRUE(WholeChunks(one));
    EXPECT_TRUE(WholeChunks(late));
    // A cut costs the band's block header and the empty stored block before
    // it, about a hundred bytes; the band's first copies still reach into
    // the stored rows before it (without that, one cut inside them cost 560).
    if (c.cuts.empty()) oneBand = sequential.bytes.size();
    EXPECT_LE(sequential.bytes.size(), oneBand + 150 * c.cuts.size());
  }
  // A wide picture of stored values is cut by its work, wherever it is
  // coded.
  const std::unique_ptr<Graph> wide = PlotGraph({20000, 400, GraphStyle::kLines, true, 2, Shape::kNoise}, rng);
  ASSERT_TRUE(wide);
  RecordingSink one, two, wideTga;
  const BandedPng sequential = PngInBands(wide->picture, {}, true, 0, &one);
  const BandedPng threaded = PngInBands(wide->picture, {}, false, 0, &two);
  EXPECT_GE(sequential.bands, 2u);
  EXPECT_TRUE(threaded.twoThreads);
  EXPECT_TRUE(SameBytes(sequential.bytes, threaded.bytes));
  EXPECT_TRUE(PngShowsTga(FastImage(wide->picture, &wideTga), threaded.bytes));
  // Which lane takes which band depends on the timing (a second thread
  // that starts late leaves more to the caller's); the bytes never do.
  for (int run = 0; run < 10; ++run) {
    RecordingSink again;
    EXPECT_TRUE(SameBytes(sequential.bytes, PngInBands(wide->picture, {}, false, run % 2 == 0 ? 0 : 2, &again).bytes))
        << "run " << run;
  }
  // Without stored values every row after the first is filtered Up, so
  // the caller's first band needs the listed changes at once, which the
  // second lane's thread may not have placed yet.
  const std::unique_ptr<Graph> plain = PlotGraph({20000, 400, GraphStyle::kLines, true, 0, Shape::kNoise}, rng);
  ASSERT_TRUE(plain);
  RecordingSink plainOne, plainTga;
  const std::vector<std::uint32_t> cuts = {100, 250};
  const BandedPng plainSequential = PngInBands(plain->picture, cuts, true, 0, &plainOne);
  EXPECT_TRUE(PngShowsTga(FastImage(plain->picture, &plainTga), plainSequential.bytes));
  for (int run = 0; run < 10; ++run) {
    RecordingSink again;
    const BandedPng threaded = PngInBands(plain->picture, cuts, false, 0, &again);
    EXPECT_TRUE(threaded.twoThreads);
    EXPECT_TRUE(SameBytes(plainSequential.bytes, threaded.bytes)) << "run " << run;
  }
}

}  // namespace
}  // namespace quarvel

namespace quarvel {
namespace {

// Fails its `failAt`th write (counted from 1) and records what came before.
class FailingAtSink : public RecordingSink {
 public:
  explicit FailingAtSink(std::size_t failAt) : failAt_(failAt) {}
  bool Write(const std::uint8_t* data, std::size_t size) override {
    if (++writes == failAt_) return false;
    EXPECT_LT(writes, failAt_) << "a write after the failed one";
    return RecordingSink::Write(data, size);
  }
  std::size_t writes = 0;

 private:
  const std::size_t failAt_;
};

// A failed hand-over in any band, of either lane, ends the run: nothing more
// reaches the sink, what reached it is the file's beginning, Finish reports
// the failure, and the second thread is joined however far ahead it was
// (the encoder's end would hang or TSan would speak otherwise).
TEST(WriterOracle, PngBandsStopAtAFailedHandOverInEitherLane) {
  std::mt19937_64 rng(43);
  const BandsWalk walk = WalkForBands(rng);
  ASSERT_TRUE(walk.graph);
  const std::vector<std::uint32_t> cuts = {walk.lastStored / 2, walk.lastStored + 1, 150, 250};
  RecordingSink whole;
  const BandedPng full = PngInBands(walk.graph->picture, cuts, true, 0, &whole);
  ASSERT_EQ(5u, full.bands);
  ASSERT_GE(whole.blocks.size(), 8u) << "hand-overs in every band";
  for (const bool overlapped : {false, true}) {
    for (std::size_t failAt = 1; failAt <= whole.blocks.size(); ++failAt) {
      SCOPED_TRACE((overlapped ? "through an output thread, write " : "write ") + std::to_string(failAt) + " of " +
                   std::to_string(whole.blocks.size()) + " fails");
      FailingAtSink sink(failAt);
      {
        PngEncoder encoder(walk.graph->picture);
        encoder.CutBefore(cuts.data(), static_cast<unsigned>(cuts.size()));
        ASSERT_TRUE(encoder.Allocate(kThreadPlan));
        OverlappedSink lagging(&sink, kThreadPlan.slots - 1);
        encoder.Begin(overlapped ? static_cast<ByteSink*>(&lagging) : &sink);
        EXPECT_TRUE(encoder.twoThreads());
        for (std::uint32_t y = 1; y <= BandsWalk::kHeight; ++y) encoder.EncodeRow(y);
        EXPECT_FALSE(encoder.Finish());
        lagging.Stop();
      }
      EXPECT_EQ(failAt, sink.writes);
      ASSERT_LE(sink.bytes.size(), whole.bytes.size());
      EXPECT_TRUE(std::equal(sink.bytes.begin(), sink.bytes.end(), whole.bytes.begin()));
    }
  }
}

}  // namespace
}  // namespace quarvel
