#include "image/png_format.h"

#include <algorithm>
#include <cstring>

namespace quarvel {

namespace {

// Eight tables, so that the CRC goes on eight bytes a step (the compressed
// data of the largest pictures is several MB).
constexpr auto kCrcTables = [] {
  std::array<std::array<std::uint32_t, 256>, 8> tables{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    tables[0][n] = c;
  }
  for (std::uint32_t n = 0; n < 256; ++n) {
    for (int t = 1; t < 8; ++t) tables[t][n] = (tables[t - 1][n] >> 8) ^ tables[0][tables[t - 1][n] & 0xFF];
  }
  return tables;
}();

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool NamesPng(std::string_view path) {
  constexpr std::string_view kSuffix = ".png";
  if (path.size() < kSuffix.size()) return false;
  const std::string_view end = path.substr(path.size() - kSuffix.size());
  return std::equal(end.begin(), end.end(), kSuffix.begin(), [](char a, char b) { return AsciiLower(a) == b; });
}

std::uint32_t UpdateCrc32(std::uint32_t crc, const std::uint8_t* bytes, std::size_t size) {
  const auto& t = kCrcTables;
  crc = ~crc;
  const auto word = [](const std::uint8_t* b) {
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
  };
  for (; size >= 8; size -= 8, bytes += 8) {
    crc ^= word(bytes);
    const std::uint32_t high = word(bytes + 4);
    crc = t[7][crc & 0xFF] ^ t[6][(crc >> 8) & 0xFF] ^ t[5][(crc >> 16) & 0xFF] ^ t[4][crc >> 24] ^
          t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
  }
  for (; size != 0; --size, ++bytes) crc = t[0][(crc ^ *bytes) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::uint8_t* CloseChunk(std::uint8_t* data, std::size_t size, std::string_view type) {
  std::uint8_t* const head = data - kChunkHeadSize;
  PutBigEndian32(head, static_cast<std::uint32_t>(size));
  std::memcpy(head + 4, type.data(), 4);
  PutBigEndian32(data + size, UpdateCrc32(0, head + 4, 4 + size));
  return data + size + kChunkCrcSize;
}

std::uint8_t* PutPngStart(std::uint8_t* out, std::uint32_t width, std::uint32_t height) {
  std::memcpy(out, kPngSignature.data(), kPngSignature.size());
  std::uint8_t* const data = out + kPngSignature.size() + kChunkHeadSize;
  PutBigEndian32(data, width);
  PutBigEndian32(data + 4, height);
  data[8] = kPngBitDepth;
  data[9] = kPngGrayColourType;
  data[10] = kPngCompressionMethod;
  data[11] = kPngFilterMethod;
  data[12] = kPngNotInterlaced;
  return CloseChunk(data, kIhdrDataSize, "IHDR");
}

std::uint8_t* PutIend(std::uint8_t* out) { return CloseChunk(out + kChunkHeadSize, 0, "IEND"); }

}  // namespace quarvel
