// The rows of a PNG graph image for /X, inflated through zlib as they are
// asked for: nothing past the last row asked for is inflated, and of the
// file nothing past the chunk that row ends in is read.
//
// It reads what re-encoders make of our PNGs as well as our own: 8-bit gray,
// or a palette of grays at any of its bit depths, with any row filters, the
// zlib stream split into IDAT chunks anywhere, and ancillary chunks skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "extract/byte_reader.h"
#include "platform/platform.h"

namespace quarvel {

enum class PngStatus {
  kOk,
  kReadError,       // the system failed a read
  kCutShort,        // the file ends too early
  kBadHeader,       // an IHDR that no PNG has, or dimensions the program never makes
  kNotGray,         // colour, 16-bit, gray below 8 bits, a palette with a colour
  kInterlaced,
  kBadChecksum,     // a chunk's CRC
  kBadData,         // the zlib stream, or a row's filter type
  kBadChunks,       // chunks missing, out of order, unknown and critical
  kBadPixel,        // a palette index past the palette's end
  kNoMemory,
};

class PngRows {
 public:
  // The reader's signature already consumed from bytes.
  explicit PngRows(ByteReader* bytes);
  ~PngRows();
  PngRows(const PngRows&) = delete;
  PngRows& operator=(const PngRows&) = delete;

  // Reads the chunks up to the first IDAT chunk's data.
  PngStatus Open();
  unsigned width() const { return header_.width; }
  unsigned height() const { return header_.height; }

  // The next row, top first, as width() gray bytes; height() rows at most.
  PngStatus NextRow(const std::uint8_t** gray);

  // Reads the rest of the chunk the last row ended in, for its CRC.
  PngStatus Close();

  // What to report of a fault found in what the rows hold: a damaged chunk
  // (its CRC checked first, by reading the rest of it) rather than the fault
  // the damage made.
  PngStatus Judge(PngStatus fault);

 private:
  struct Header {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    unsigned bitDepth = 0;
    bool palette = false;
  };
  struct Inflater;

  // What the reading stopped at: the file's end or a failed read.
  PngStatus InputEnded() const;
  // The bytes read and not yet consumed that still belong to the chunk.
  std::size_t ChunkBytesAtHand() const;
  PngStatus ReadChunkHead();
  PngStatus ReadExactly(std::uint8_t* out, std::size_t size);
  PngStatus ReadChunkData(std::uint8_t* out, std::size_t size);
  PngStatus SkipChunkRest();
  PngStatus CheckChunkCrc();
  PngStatus AcceptHeader(const std::uint8_t* data);
  PngStatus AcceptPalette(std::size_t size);
  PngStatus NextIdatData();
  PngStatus InflateRow();
  PngStatus Unfilter();
  PngStatus PaletteToGray();

  ByteReader* bytes_;
  Header header_;
  // The chunk being read: its type, what of its data is left, the CRC so far.
  std::uint32_t chunkType_ = 0;
  std::uint32_t chunkLeft_ = 0;
  std::uint32_t crc_ = 0;

  std::unique_ptr<Inflater> inflater_;
  std::size_t rowBytes_ = 0;  // a filtered row: its filter byte, then its pixels' bytes
  unsigned rowsRead_ = 0;
  // The row being inflated and the one above it, unfiltered.
  ZeroedArray<std::uint8_t> row_;
  ZeroedArray<std::uint8_t> above_;
  // A palette's gray for each index, -1 past the palette's end.
  std::int16_t paletteGray_[256];
  ZeroedArray<std::uint8_t> gray_;  // a palette row's grays
};

}  // namespace quarvel
