#include "image/graph_image.h"

namespace quarvel {

void BuildHeader(unsigned width, unsigned height, std::uint8_t header[kHeaderSize]) {
  std::memset(header, 0, kHeaderSize);
  header[2] = kImageType;
  header[12] = static_cast<std::uint8_t>(width & 0xFF);
  header[13] = static_cast<std::uint8_t>((width >> 8) & 0xFF);
  header[14] = static_cast<std::uint8_t>(height & 0xFF);
  header[15] = static_cast<std::uint8_t>((height >> 8) & 0xFF);
  header[16] = kPixelDepth;
  header[17] = kImageDescriptor;
}

int AcceptHeader(const std::uint8_t header[kHeaderSize]) {
  // Bytes 0, 1 and 3 to 11: no ID, no colour map, zero origin.
  for (unsigned i = 0; i < 12; ++i) {
    if (i != 2 && header[i] != 0) return -1;
  }
  if (header[2] != kImageType || header[16] != kPixelDepth || header[17] != kImageDescriptor) {
    return -1;
  }
  const int width = header[12] + 256 * header[13];
  return width >= 2 ? width : -1;
}

std::uint64_t StreamWindows::Window(std::uint64_t p) const {
  if (p == 0) {
    const std::uint64_t first = stream_.PixelBits(0);
    return (first << 1) | (first & 1);
  }
  const std::uint64_t index = (p - 1) / 64;
  const unsigned offset = static_cast<unsigned>((p - 1) % 64);
  std::uint64_t bits = stream_.PixelBits(index) >> offset;
  if (offset != 0) bits |= stream_.PixelBits(index + 1) << (64 - offset);
  return bits;
}

}  // namespace quarvel
