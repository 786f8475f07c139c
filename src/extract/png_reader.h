// The rows of a PNG graph image for /X, inflated through zlib as they are
// asked for. Where the stored values may reach the picture's last row (as the
// IHDR's width and height tell), the zlib stream is inflated to its end and
// its Adler-32 checked; elsewhere nothing past the last row asked for is
// inflated, and of the file nothing past the IDAT chunk that row ends in is
// read.
//
// It reads what re-encoders and image editors make of our PNGs as well as
// our own: gray, gray and alpha, RGB and RGBA at 8 or 16 bits a sample, or a
// palette at any of its bit depths, with any row filters, the zlib stream
// split into IDAT chunks anywhere, and ancillary chunks other than tRNS
// skipped. A pixel is a gray when its red, green and blue are equal, its
// alpha (of the alpha channel or of tRNS) fully opaque and, at 16 bits, each
// sample v x 257 for an 8-bit v: any other pixel comes out as a value that
// is no shade of the graph. Our own files, 8-bit gray, keep the one pass.
#pragma once

#include <cstddef>
#include <cstdint>

#include "extract/byte_reader.h"
#include "platform/platform.h"

namespace quarvel {

enum class PngStatus {
  kOk,
  kReadError,       // the system failed a read
  kCutShort,        // the file ends too early
  kBadHeader,       // an IHDR that no PNG has, or dimensions the program never makes
  kNotGray,         // gray below 8 bits
  kInterlaced,
  kBadChecksum,     // a chunk's CRC
  kBadData,         // the zlib stream, or a row's filter type
  kBadChunks,       // chunks missing, out of order, unknown and critical
  kBadPixel,        // a palette index past the palette's end
  kTooSmall,        // fewer pixels than the count that every picture stores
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

  // After the last row asked for: the zlib stream inflated to its end where
  // the values may reach the last row, then the rest of the IDAT chunk
  // reading stopped in, for its CRC.
  PngStatus Close();

  // What to report of a fault found in what the rows hold: a damaged chunk
  // (its CRC checked first, by reading the rest of it) rather than the fault
  // the damage made.
  PngStatus BlameDamage(PngStatus fault);

 private:
  struct Header {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    unsigned bitDepth = 0;
    unsigned colourType = 0;
    unsigned samples = 0;  // a pixel's samples: its channels, or its palette index
  };
  // How a row's bytes become its grays.
  enum class Grays {
    kAsTheyAre,  // 8-bit gray without tRNS: the row's bytes are its grays
    kPalette,    // indices into paletteGray_
    kSamples,    // every other colour type: a gray from each pixel's samples
  };
  struct Inflater;

  // What the reading stopped at: the file's end or a failed read.
  PngStatus InputEnded() const;
  // The bytes read and not yet consumed that still belong to the chunk.
  std::size_t ChunkBytesAtHand() const;
  // Reads more of the file once everything read is consumed.
  PngStatus BringBytes();
  // Consumes size bytes of the chunk's data at the reader's cursor, folding
  // them into the CRC.
  void ConsumeChunkBytes(std::size_t size);
  PngStatus ReadChunkHead();
  PngStatus ReadExactly(std::uint8_t* out, std::size_t size);
  PngStatus ReadChunkData(std::uint8_t* out, std::size_t size);
  PngStatus SkipChunkRest();
  PngStatus CheckChunkCrc();
  PngStatus AcceptHeader(const std::uint8_t* data);
  PngStatus AcceptPalette(std::size_t size);
  PngStatus AcceptTransparency(std::size_t size);
  PngStatus AcceptChunkBeforeImage(bool* havePalette);
  PngStatus StartInflating();
  PngStatus NextIdatData();
  PngStatus Inflate(std::uint8_t* out, std::size_t size, std::size_t* missing);
  PngStatus InflateRow();
  PngStatus InflateToStreamEnd();
  PngStatus Unfilter();
  PngStatus PaletteToGray();
  void SamplesToGray();

  ByteReader* bytes_;
  Header header_;
  // The chunk being read: its type, what of its data is left, the CRC so far.
  std::uint32_t chunkType_ = 0;
  std::uint32_t chunkLeft_ = 0;
  std::uint32_t crc_ = 0;

  // Allocated through the platform layer, zlib's own blocks too: a failed
  // allocation is reported, never thrown.
  ZeroedArray<Inflater> inflater_;
  // Whether the values may reach the last row: the stream is then inflated
  // to its end and its Adler-32 checked.
  bool toStreamEnd_ = false;
  Grays grays_ = Grays::kAsTheyAre;
  std::size_t rowBytes_ = 0;  // a filtered row: its filter byte, then its pixels' bytes
  // The filters' neighbour to the left: a pixel's bytes, at least 1.
  std::size_t bytesPerPixel_ = 1;
  unsigned rowsRead_ = 0;
  // The row being inflated and the one above it, unfiltered.
  ZeroedArray<std::uint8_t> row_;
  ZeroedArray<std::uint8_t> above_;
  // A palette's gray for each index: -1 past the palette's end, and the
  // value of no gray for an entry with a colour or not fully opaque.
  std::int16_t paletteGray_[256];
  unsigned paletteEntries_ = 0;
  // The 8-bit gray that tRNS makes transparent in a gray or RGB image; -1
  // for none.
  int transparentGray_ = -1;
  ZeroedArray<std::uint8_t> gray_;  // the grays of a row that are not its bytes
};

}  // namespace quarvel
