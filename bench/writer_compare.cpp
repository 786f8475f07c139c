// Times the image encoder against the per-pixel reference encoder on the same
// picture and checks that both give the same bytes.
//   writer_compare <height> <mode C|D|E> <values> [<values2>]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "builder/image_writer.h"
#include "builder/tga_encoder.h"
#include "builder/plot_raster.h"
#include "builder/value_input.h"
#include "support/reference_writer.h"

namespace {

// Collects the encoder's output in memory so the two encodings can be compared byte for byte with
// ==. Write never reports a failure, so the encoder is never stopped by its sink.
class VectorSink : public quarvel::ByteSink {
 public:
  bool Write(const std::uint8_t* bytes, std::size_t size) override {
    data.insert(data.end(), bytes, bytes + size);
    return true;
  }
  std::vector<std::uint8_t> data;
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <height> <C|D|E> <values> [<values2>]\n", argv[0]);
    return 2;
  }
  const int height = std::atoi(argv[1]);
  const char mode = argv[2][0];
  const char* second = argc > 4 ? argv[4] : nullptr;
  // Only /E stores series, one for each values file (two when a second file is named); /C and /D
  // store none. The same count goes to the loader and to the reference picture, so both encoders
  // write the same stream.
  const auto stored = static_cast<std::uint8_t>(mode == 'E' ? (second ? 2 : 1) : 0);
  quarvel::ValueSeries series;
  if (!quarvel::LoadValueSeries(argv[3], second, height, stored, &series)) return 1;
  quarvel::SeriesColumns columns1;
  quarvel::SeriesColumns columns2;
  // Only /D plots points; /C and /E draw lines. The same flag is passed to DrawSeries, so the
  // reference traces match the raster columns.
  const bool lines = mode != 'D';
  const auto style = lines ? quarvel::GraphStyle::kLines : quarvel::GraphStyle::kPoints;
  if (quarvel::PlotValueSeries(series, height, style, &columns1, second ? &columns2 : nullptr) !=
      quarvel::PlotResult::kPlotted) {
    return 1;
  }
  quarvel::GraphPicture picture;
  picture.width = series.count;
  picture.height = height;
  picture.primary = columns1.get();
  picture.secondary = second ? columns2.get() : nullptr;
  picture.series1 = series.series1.get();
  picture.series2 = series.series2.get();

  VectorSink fast;
  // Reserving 1 MiB ahead keeps most vector growth out of the timed encoding.
  fast.data.reserve(1u << 20);
  // The fast time covers constructing the encoder and Allocate as well as the row loop.
  auto start = std::chrono::steady_clock::now();
  quarvel::TgaEncoder encoder(picture);
  if (!encoder.Allocate()) return 1;
  encoder.Begin(&fast);
  for (int y = 1; y <= height; ++y) encoder.EncodeRow(static_cast<std::uint32_t>(y));
  encoder.Finish();
  const double fastSeconds = Seconds(start);

  // The reference draws every pixel itself, from the values.
  const std::vector<double> values1(series.series1.get() + 1, series.series1.get() + series.count + 1);
  // Series arrays are indexed from 1: the copy runs from element 1 through element count and skips
  // element 0.
  const quarvel_test::BitRaster bits1 =
      quarvel_test::DrawSeries(values1, series.low, series.high, height, lines);
  std::vector<double> values2;
  if (second) values2.assign(series.series2.get() + 1, series.series2.get() + series.count + 1);
  // Without a second file, values2 is empty and height 0 is passed, and the picture's secondary
  // stays null.
  const quarvel_test::BitRaster bits2 =
      quarvel_test::DrawSeries(values2, series.low, series.high, second ? height : 0, lines);
  quarvel_test::ReferencePicture plain;
  plain.width = series.count;
  plain.height = height;
  plain.primary = &bits1;
  plain.secondary = second ? &bits2 : nullptr;
  plain.storedSeriesCount = stored;
  plain.series1 = series.series1.get();
  plain.series2 = series.series2.get();
  // Only ReferenceImage is timed; drawing the bit rasters above is left out, so the speed ratio
  // compares encoding alone.
  start = std::chrono::steady_clock::now();
  const std::vector<std::uint8_t> reference = quarvel_test::ReferenceImage(plain);
  const double referenceSeconds = Seconds(start);

  const bool same = reference == fast.data;
  std::printf("encode: fast %.3f s, per-pixel %.3f s, %.1f x faster, %zu bytes, %s\n", fastSeconds,
              referenceSeconds, referenceSeconds / fastSeconds, fast.data.size(),
              same ? "identical" : "DIFFERENT");
  // A difference in the bytes gives exit status 1, so a script can check the result without
  // reading the printed line.
  return same ? 0 : 1;
}
