// The PNG form of the graph image, shared by the writer and the extractor.
// It holds the same pixels as the TGA (the six shades, the value stream in
// the same pixels), as an 8-bit grayscale PNG:
//
//   offset  bytes  what
//   0       8      signature 89 50 4E 47 0D 0A 1A 0A
//   8       25     IHDR chunk: length 13, "IHDR", width (4, big-endian),
//                  height (4), bit depth 8, colour type 0 (gray),
//                  compression 0, filter 0, interlace 0, CRC-32
//   33      ...    IDAT chunks: length (4), "IDAT", data, CRC-32; their data
//                  joined is one zlib stream: 78 01, deflate blocks, the
//                  Adler-32 of the filtered rows (4, big-endian)
//   end-12  12     IEND chunk: length 0, "IEND", CRC AE 42 60 82
//
// Every chunk's CRC-32 covers its type and data. The filtered rows are, for
// each row top to bottom, a filter byte (0 none, 2 up: each byte less the
// byte above, modulo 256) and the row's width in bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quarvel {

inline constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// A chunk is its length and type, its data, and the CRC-32 of type and data.
inline constexpr std::size_t kChunkHeadSize = 8;
inline constexpr std::size_t kChunkCrcSize = 4;
inline constexpr std::size_t kIhdrDataSize = 13;
inline constexpr std::size_t kIhdrChunkSize = kChunkHeadSize + kIhdrDataSize + kChunkCrcSize;
inline constexpr std::size_t kIendChunkSize = kChunkHeadSize + kChunkCrcSize;

// The IHDR fields after width and height: the bit depth and colour type
// (we write 8-bit gray; /X also reads a palette of grays, which re-encoders
// make of our pictures), compression, filter and interlace methods.
inline constexpr std::uint8_t kPngBitDepth = 8;
inline constexpr std::uint8_t kPngGrayColourType = 0;
inline constexpr std::uint8_t kPngRgbColourType = 2;
inline constexpr std::uint8_t kPngPaletteColourType = 3;
inline constexpr std::uint8_t kPngGrayAlphaColourType = 4;
inline constexpr std::uint8_t kPngRgbAlphaColourType = 6;
inline constexpr std::uint8_t kPngCompressionMethod = 0;  // deflate
inline constexpr std::uint8_t kPngFilterMethod = 0;       // the five row filters
inline constexpr std::uint8_t kPngNotInterlaced = 0;
inline constexpr std::uint8_t kPngAdam7 = 1;

// The filter byte that opens each row.
inline constexpr std::uint8_t kFilterNone = 0;
inline constexpr std::uint8_t kFilterUp = 2;

// The zlib stream's header: deflate with a 32 KB window, no dictionary, the
// check bits that make it a multiple of 31.
inline constexpr std::array<std::uint8_t, 2> kZlibHeader{0x78, 0x01};

// True for a name that asks for a PNG: one ending in ".png", in any case.
bool NamesPng(std::string_view path);

// A 32-bit number in the file's byte order, most significant byte first.
inline void PutBigEndian32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

inline std::uint32_t BigEndian32(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) << 24 | static_cast<std::uint32_t>(in[1]) << 16 |
         static_cast<std::uint32_t>(in[2]) << 8 | in[3];
}

// The CRC-32 of PNG and zlib (reflected polynomial 0xEDB88320), updated over
// bytes: start from 0, and each result goes on from the one before.
std::uint32_t UpdateCrc32(std::uint32_t crc, const std::uint8_t* bytes, std::size_t size);

// A chunk around data that is already in place: its length and type go into
// the kChunkHeadSize bytes before it, its CRC into the kChunkCrcSize bytes
// after it. Returns the end of the chunk.
std::uint8_t* CloseChunk(std::uint8_t* data, std::size_t size, std::string_view type);

// The signature and the IHDR chunk of a gray picture, kPngSignature.size() +
// kIhdrChunkSize bytes.
std::uint8_t* PutPngStart(std::uint8_t* out, std::uint32_t width, std::uint32_t height);
// The IEND chunk, kIendChunkSize bytes.
std::uint8_t* PutIend(std::uint8_t* out);

// The Adler-32 of the filtered rows, kept as its two sums. A run of one
// byte costs the same whatever its length. The sums grow past the modulus
// between calls to Reduce; 64 bits hold what a row of 65536 bytes adds, so
// callers reduce once a row.
class Adler32 {
 public:
  static constexpr std::uint32_t kModulus = 65521;

  void Add(std::uint8_t byte) {
    a_ += byte;
    b_ += a_;
  }
  // count copies of byte: a grows by count * byte, b by count * a plus
  // byte * (1 + 2 + ... + count).
  void AddRun(std::uint8_t byte, std::uint64_t count) {
    b_ += count * a_ + byte * (count * (count + 1) / 2);
    a_ += count * byte;
  }
  void AddZeros(std::uint64_t count) { b_ += count * a_; }
  // count bytes whose sum is sum, and whose sum weighted by each byte's
  // distance from the end (the last counting 1) is weighted.
  void AddGroup(std::uint32_t count, std::uint32_t sum, std::uint32_t weighted) {
    b_ += count * a_ + weighted;
    a_ += sum;
  }
  void Reduce() {
    a_ %= kModulus;
    b_ %= kModulus;
  }
  std::uint32_t Value() const {
    return static_cast<std::uint32_t>((b_ % kModulus) << 16 | (a_ % kModulus));
  }
  // The Adler-32 of one part of bytes then another, secondLength bytes
  // long, from theirs: the second part's a counts on from the first's (both
  // began at 1), and each of its bytes adds the first part's a to b once
  // more.
  static std::uint32_t Join(std::uint32_t first, std::uint32_t second, std::uint64_t secondLength) {
    const std::uint64_t a1 = first & 0xFFFF;
    const std::uint64_t a = (a1 + (second & 0xFFFF) + kModulus - 1) % kModulus;
    const std::uint64_t b =
        ((first >> 16) + (second >> 16) + secondLength % kModulus * ((a1 + kModulus - 1) % kModulus)) % kModulus;
    return static_cast<std::uint32_t>(b << 16 | a);
  }

 private:
  std::uint64_t a_ = 1;
  std::uint64_t b_ = 0;
};

}  // namespace quarvel
