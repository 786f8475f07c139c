#include "builder/image_writer.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace quarvel {

namespace {

// 57 to 64 pixels of a raster row starting at column x, column x in the top
// bit; valid bits: 64 - x % 8.
inline std::uint64_t LoadColumns(const std::uint8_t* row, std::uint32_t x) {
  // Byte by byte, most significant first: the leftmost column is the top bit
  // on every machine, whatever its byte order.
  const std::uint8_t* bytes = row + x / 8;
  std::uint64_t word = 0;
  for (int i = 0; i < 8; ++i) word = (word << 8) | bytes[i];
  return word << (x % 8);
}

class FileSink : public ByteSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  bool Write(const std::uint8_t* bytes, std::size_t size) override { return WriteAll(fd_, bytes, size); }

 private:
  int fd_;
};

void ShowProgress(std::uint32_t y, int height, int* lastShown) {
  const int percent = static_cast<int>(static_cast<std::uint64_t>(y) * 100 / static_cast<std::uint64_t>(height));
  if (percent <= *lastShown) return;
  if (*lastShown < 0) std::printf("\n");
  *lastShown = percent;
  if (percent != 100) std::printf("Completed: %3d%%\r", percent);
  std::fflush(stdout);
}

}  // namespace

ValueStreamBits::ValueStreamBits(const GraphPicture& picture)
    : picture_(picture),
      pixels_(picture.storedSeriesCount == 0
                  ? 0
                  : StreamPixelCount(picture.storedSeriesCount, static_cast<unsigned>(picture.width))) {}

bool ValueStreamBits::Bit(std::uint64_t p) {
  const std::uint64_t index = p / 64;
  if (index != loaded_) {
    const auto n = static_cast<std::uint64_t>(picture_.width);
    const double value = index <= n ? picture_.series1[index] : picture_.series2[index - n];
    word_ = PixelOrderBits(value);
    loaded_ = index;
  }
  return (word_ >> (p % 64)) & 1u;
}

RowEncoder::RowEncoder(const GraphPicture& picture, PacketPacker* packer)
    : picture_(picture), packer_(packer), stream_(picture) {}

void RowEncoder::EmitRun(std::uint8_t shade, std::uint32_t x, std::uint32_t length) {
  std::uint64_t pixel = rowStart_ + x - 1;
  if (pixel < stream_.pixels()) {
    const std::uint64_t carried = std::min<std::uint64_t>(length, stream_.pixels() - pixel);
    for (std::uint64_t i = 0; i < carried; ++i, ++pixel) {
      packer_->AddRun(WithStreamBit(shade, stream_.Bit(pixel)), 1);
    }
    length -= static_cast<std::uint32_t>(carried);
  }
  packer_->AddRun(shade, length);
}

void RowEncoder::EncodeRow(std::uint32_t y) {
  const auto n = static_cast<std::uint32_t>(picture_.width);
  rowStart_ = static_cast<std::uint64_t>(y - 1) * n;

  const std::uint8_t* row1 = picture_.primary->Row(y);
  const std::uint8_t* row2 = picture_.secondary ? picture_.secondary->Row(y) : nullptr;
  RowSpan span = picture_.primary->spans[y];
  if (row2 != nullptr) {
    const RowSpan span2 = picture_.secondary->spans[y];
    if (span.end == 0) {
      span = span2;
    } else if (span2.end != 0) {
      span.begin = std::min(span.begin, span2.begin);
      span.end = std::max(span.end, span2.end);
    }
  }
  if (span.end == 0) {
    EmitRun(kBackgroundShade, 1, n);
    return;
  }

  // Only the columns first..last can be drawn; a run ends where the shade
  // changes, and the changes of a whole word are found at once.
  const std::uint32_t first = std::max<std::uint32_t>(1, span.begin * 8u);
  const std::uint32_t last = std::min<std::uint32_t>(n, span.end * 8u - 1);
  std::uint8_t shade = kBackgroundShade;  // of the run being gathered
  std::uint32_t runStart = 1;
  std::uint64_t primaryBefore = 0;  // the column before the word, in bit 0
  std::uint64_t secondaryBefore = 0;
  for (std::uint32_t c = first & ~7u; c <= last; c += 64) {
    std::uint64_t primary = LoadColumns(row1, c);
    std::uint64_t secondary = row2 != nullptr ? LoadColumns(row2, c) & ~primary : 0;
    if (last - c < 63) {
      const std::uint64_t inside = ~std::uint64_t{0} << (63 - (last - c));
      primary &= inside;
      secondary &= inside;
    }
    std::uint64_t changes = (primary ^ ((primary >> 1) | (primaryBefore << 63))) |
                            (secondary ^ ((secondary >> 1) | (secondaryBefore << 63)));
    primaryBefore = primary & 1;
    secondaryBefore = secondary & 1;
    while (changes != 0) {
      const unsigned i = static_cast<unsigned>(std::countl_zero(changes));
      const std::uint64_t bit = std::uint64_t{1} << (63 - i);
      EmitRun(shade, runStart, c + i - runStart);
      runStart = c + i;
      shade = (primary & bit) != 0 ? kPrimaryShade : (secondary & bit) != 0 ? kSecondaryShade : kBackgroundShade;
      changes ^= bit;
    }
  }
  // Past the last drawn column everything is background.
  if (shade != kBackgroundShade) {
    EmitRun(shade, runStart, last + 1 - runStart);
    runStart = last + 1;
  }
  EmitRun(kBackgroundShade, runStart, n + 1 - runStart);
}

int WriteGraphImage(const char* outputPath, const GraphPicture& picture) {
  const ZeroedArray<std::uint8_t> buffer = AllocateZeroedArray<std::uint8_t>(kPacketBufferSize);
  if (!buffer) {
    std::printf("\nError: cannot allocate enough memory\n\n");
    return 1;
  }
  UniqueFd image;
  if (!CreateOutputFile(outputPath, &image)) return 1;

  FileSink sink(image.get());
  PacketPacker packer(buffer.get(), &sink, static_cast<unsigned>(picture.width),
                      static_cast<unsigned>(picture.height));
  RowEncoder encoder(picture, &packer);
  int lastShown = -1;
  for (std::uint32_t y = 1; y <= static_cast<std::uint32_t>(picture.height); ++y) {
    if (BreakRequested) {
      // A second break must not cut the clean-up short.
      IgnoreBreakEvents();
      image.Reset();  // packets still in the buffer are dropped with the file
      const bool deleted = ForceDelete(outputPath);
      std::printf("\n");
      if (!deleted) std::printf("\nError: cannot delete file %s\n\n", outputPath);
      return 0;
    }
    encoder.EncodeRow(y);
    if (packer.failed()) {
      std::printf("\n\nError: cannot write to file %s\n\n", outputPath);
      return 1;
    }
    ShowProgress(y, picture.height, &lastShown);
  }
  if (!packer.Finish()) {
    std::printf("\n\nError: cannot write to file %s\n\n", outputPath);
    return 1;
  }
  std::printf("Completed: 100%%\n");
  std::fflush(stdout);
  // A full disk may only show at the close; an image cut short is no success.
  if (!image.Close()) {
    std::printf("\n\nError: cannot write to file %s\n\n", outputPath);
    return 1;
  }
  std::printf("\nFile %s created.\n\n", outputPath);
  return 0;
}

}  // namespace quarvel
