#include "image/graph_image.h"

namespace quarvel {

namespace {

// The fields lie one after the other, and the descriptor is the last byte.
static_assert(kColourMapLayoutOffset + 5 == kXOriginOffset && kYOriginOffset + 2 == kWidthOffset);
static_assert(kWidthOffset + 2 == kHeightOffset && kHeightOffset + 2 == kPixelDepthOffset);
static_assert(kDescriptorOffset + 1 == kHeaderSize);

void PutLittleEndian16(std::uint8_t* bytes, unsigned value) {
  bytes[0] = static_cast<std::uint8_t>(value & 0xFF);
  bytes[1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
}

unsigned LittleEndian16(const std::uint8_t* bytes) { return bytes[0] + 256u * bytes[1]; }

}  // namespace

void BuildHeader(unsigned width, unsigned height, std::uint8_t header[kHeaderSize]) {
  // No ID, no colour map, zero origin.
  std::memset(header, 0, kHeaderSize);
  header[kImageTypeOffset] = kImageType;
  PutLittleEndian16(header + kWidthOffset, width);
  PutLittleEndian16(header + kHeightOffset, height);
  header[kPixelDepthOffset] = kPixelDepth;
  header[kDescriptorOffset] = kImageDescriptor;
}

int AcceptHeader(const std::uint8_t header[kHeaderSize]) {
  // No ID, no colour map, zero origin: every byte before the width is 0 but
  // the image type.
  for (unsigned i = kIdLengthOffset; i < kWidthOffset; ++i) {
    if (i != kImageTypeOffset && header[i] != 0) return -1;
  }
  if (header[kImageTypeOffset] != kImageType || header[kPixelDepthOffset] != kPixelDepth ||
      header[kDescriptorOffset] != kImageDescriptor) {
    return -1;
  }
  // The height is not checked: the extractor never uses it.
  const auto width = static_cast<int>(LittleEndian16(header + kWidthOffset));
  return width >= 2 ? width : -1;
}

}  // namespace quarvel
