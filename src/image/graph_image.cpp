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

}  // namespace quarvel
