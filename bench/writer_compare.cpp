// Times the fast image encoder against the per-pixel reference encoder on the
// same picture and checks that both give the same bytes.
//   writer_compare <height> <mode C|D|E> <values> [<values2>]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "builder/image_writer.h"
#include "builder/value_input.h"
#include "support/reference_writer.h"

namespace {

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
  const auto stored = static_cast<std::uint8_t>(mode == 'E' ? (second ? 2 : 1) : 0);
  quarvel::ValueSeries series;
  if (!quarvel::LoadValueSeries(argv[3], second, height, stored, &series)) return 1;
  quarvel::PlotRaster raster1;
  quarvel::PlotRaster raster2;
  const auto style = mode == 'D' ? quarvel::GraphStyle::kPoints : quarvel::GraphStyle::kLines;
  if (quarvel::PlotValueSeries(series, height, style, &raster1, second ? &raster2 : nullptr) !=
      quarvel::PlotResult::kPlotted) {
    return 1;
  }
  quarvel::GraphPicture picture;
  picture.width = series.count;
  picture.height = height;
  picture.primary = &raster1;
  picture.secondary = second ? &raster2 : nullptr;
  picture.storedSeriesCount = stored;
  picture.series1 = series.series1.get();
  picture.series2 = series.series2.get();

  VectorSink fast;
  fast.data.reserve(1u << 20);
  std::vector<std::uint8_t> buffer(quarvel::kPacketBufferSize);
  auto start = std::chrono::steady_clock::now();
  quarvel::PacketPacker packer(buffer.data(), &fast, static_cast<unsigned>(picture.width),
                               static_cast<unsigned>(height));
  quarvel::RowEncoder encoder(picture, &packer);
  for (int y = 1; y <= height; ++y) encoder.EncodeRow(static_cast<std::uint32_t>(y));
  packer.Finish();
  const double fastSeconds = Seconds(start);

  start = std::chrono::steady_clock::now();
  const std::vector<std::uint8_t> reference = quarvel_test::ReferenceImage(picture);
  const double referenceSeconds = Seconds(start);

  const bool same = reference == fast.data;
  std::printf("encode: fast %.3f s, per-pixel %.3f s, %.1f x faster, %zu bytes, %s\n", fastSeconds,
              referenceSeconds, referenceSeconds / fastSeconds, fast.data.size(),
              same ? "identical" : "DIFFERENT");
  return same ? 0 : 1;
}
