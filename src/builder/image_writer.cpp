#include "builder/image_writer.h"

#include <algorithm>
#include <string_view>
#include <type_traits>

#include "builder/output_thread.h"
#include "builder/png_encoder.h"
#include "builder/tga_encoder.h"
#include "numbers/value_printer.h"
#include "output/messages.h"
#include "output/output_file.h"
#include "image/png_format.h"
#include "platform/platform.h"

namespace quarvel {

namespace {

class FileSink : public ByteSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  bool Write(const std::uint8_t* bytes, std::size_t size) override { return WriteAll(fd_, bytes, size); }

 private:
  int fd_;
};

// The progress lines: one whenever the percentage of rows done grows. Most
// rows leave it as it is, and cost one comparison.
class Progress {
 public:
  explicit Progress(int height) : height_(static_cast<std::uint64_t>(height)) {}
  // The first y rows are done: a line for each percentage they pass, as if
  // told of each row in turn.
  void RowsDone(std::uint32_t y) {
    while (y >= nextLine_) Show(static_cast<std::uint32_t>(std::max<std::uint64_t>(nextLine_, 1)));
  }

 private:
  void Show(std::uint32_t y) {
    const int percent = static_cast<int>(y * 100 / height_);
    // The first line starts after an empty one; 100% gets its own line at the end.
    const std::string_view before = lastShown_ < 0 ? "\n" : "";
    lastShown_ = percent;
    // The first row whose percentage is higher.
    nextLine_ = ((static_cast<std::uint64_t>(percent) + 1) * height_ + 99) / 100;
    if (percent != 100) {
      Print(before, "Completed: ", DecimalText(percent, 3), "%\r");
    } else {
      Print(before);
    }
  }

  std::uint64_t height_;
  std::uint64_t nextLine_ = 0;
  int lastShown_ = -1;
};

// The PNG's encoder codes its bands on a second thread where the process
// may use a second processor.
template <typename Encoder>
Encoder MakeEncoder(const GraphPicture& picture) {
  if constexpr (std::is_same_v<Encoder, PngEncoder>) {
    return PngEncoder(picture, UsableProcessorCount);
  } else {
    return Encoder(picture);
  }
}

// The bytes the caller's thread writes before the output thread starts.
// A PNG's bands keep both processors busy, so an output thread would only
// take turns with them: its chunks are all written by the caller's thread,
// between its rows (W2 21.85 -> 21.30 ms, W3 5.35 -> 5.06 ms).
template <typename Encoder>
constexpr std::uint64_t InlineBytes() {
  return std::is_same_v<Encoder, PngEncoder> ? ~std::uint64_t{0} : kInlineBeforeThread;
}

// The run of a create with one of the formats' row encoders, which share
// the staging, the output thread, the output file and the progress. The
// encoder is declared first: on every way out its own thread, if any (it
// touches only the encoder's memory), is joined last.
template <typename Encoder>
int WriteWith(const char* outputPath, const GraphPicture& picture) {
  Encoder encoder = MakeEncoder<Encoder>(picture);
  if (!encoder.Allocate(kImagePlan)) {
    PrintNoMemory();
    return 1;
  }
  OutputFile image(outputPath, OutputKind::kImage);
  if (!image.Create()) return 1;

  FileSink file(image.fd());
  // Declared after the image and the encoder's area, so that on every way
  // out its thread has ended before they go.
  OverlappedSink overlapped(&file, kImagePlan.slots - 1, InlineBytes<Encoder>(), UsableProcessorCount);
  encoder.Begin(&overlapped);
  // The output thread may still be writing into the file: it is joined
  // before the file goes (packets still staged are dropped with it).
  const auto failWrite = [&] {
    overlapped.Stop();
    return image.FailWrite();
  };
  Progress progress(picture.height);
  for (std::uint32_t y = 1; y <= static_cast<std::uint32_t>(picture.height);) {
    if (BreakRequested) {
      // A second break must not cut the clean-up short.
      IgnoreBreakEvents();
      overlapped.Stop();
      Print("\n");
      image.Discard();
      return 0;
    }
    const std::uint32_t done = encoder.EncodeRow(y);
    if (encoder.failed()) return failWrite();
    progress.RowsDone(done);
    y = done + 1;
  }
  if (!encoder.Finish()) return failWrite();
  overlapped.Stop();
  Print("Completed: 100%\n");
  if (!image.Publish()) return 1;
  Print("\nFile ", outputPath, " created.\n\n");
  return 0;
}

}  // namespace

int WriteGraphImage(const char* outputPath, const GraphPicture& picture) {
  // The name chooses the format: a PNG for a name ending in ".png", else
  // the TGA.
  if (NamesPng(outputPath)) return WriteWith<PngEncoder>(outputPath, picture);
  return WriteWith<TgaEncoder>(outputPath, picture);
}

}  // namespace quarvel
