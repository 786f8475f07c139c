#include "image/png_format.h"

#include <algorithm>
#include <cstring>

namespace quarvel {

namespace {

// Sixteen tables, so that the CRC goes on sixteen bytes a step (the
// compressed data of the largest pictures is several MB, and the writer's
// CRC of W2's 6 MB took 3.6 instructions a byte eight bytes a step).
constexpr auto kCrcTables = [] {
  std::array<std::array<std::uint32_t, 256>, 16> tables{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    tables[0][n] = c;
  }
  for (std::uint32_t n = 0; n < 256; ++n) {
    for (int t = 1; t < 16; ++t) tables[t][n] = (tables[t - 1][n] >> 8) ^ tables[0][tables[t - 1][n] & 0xFF];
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
  // Table k gives what byte k of the 16 (from the end) adds after the rest.
  const auto four = [](std::uint32_t w, int k) {
    const auto& u = kCrcTables;
    return u[k + 3][w & 0xFF] ^ u[k + 2][(w >> 8) & 0xFF] ^ u[k + 1][(w >> 16) & 0xFF] ^ u[k][w >> 24];
  };
  for (; size >= 16; size -= 16, bytes += 16) {
    crc = four(crc ^ word(bytes), 12) ^ four(word(bytes + 4), 8) ^ four(word(bytes + 8), 4) ^ four(word(bytes + 12), 0);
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
