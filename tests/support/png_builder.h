// PNG files made for the tests from rows of gray pixels, in the many forms
// that other encoders give the same picture (other colour types and bit
// depths, palettes, every row filter, stored or compressed deflate blocks,
// IDAT chunks of any size, ancillary chunks), and helpers that damage a file
// in one chosen place. It deflates with zlib, apart from the product's own
// writer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quarvel_test {

using PngBytes = std::vector<std::uint8_t>;

enum class PngKind {
  kGray8,        // colour type 0, bit depth 8: the picture as it is
  kGray16,       // colour type 0, bit depth 16: each gray g as g * 257
  kGray4,        // colour type 0, bit depth 4: each gray's top four bits
  kRgb,          // colour type 2, bit depth 8: g g g
  kRgb16,        // colour type 2, bit depth 16: g g g, each g * 257
  kGrayAlpha,    // colour type 4, bit depth 8: g, opaque
  kGrayAlpha16,  // colour type 4, bit depth 16
  kRgba,         // colour type 6, bit depth 8: g g g, opaque
  kRgba16,       // colour type 6, bit depth 16
  kPalette8,   // colour type 3, bit depth 8
  kPalette4,   // colour type 3, bit depth 4
  kPalette1,   // colour type 3, bit depth 1
};

struct PngChunk {
  std::string type;  // four letters
  PngBytes data;
};

// One byte of a row's samples (the row's bytes after its filter byte, before
// filtering) set to another value: a pixel that is no gray, say.
struct SampleChange {
  std::uint32_t row;
  std::size_t byte;
  std::uint8_t value;
};

struct PngRecipe {
  PngKind kind = PngKind::kGray8;
  // The PLTE entries of a palette image. A pixel takes the index of the
  // first entry r == g == b == its gray; a gray with no such entry takes the
  // index just past the palette's end. Empty: no PLTE chunk at all.
  std::vector<std::array<std::uint8_t, 3>> palette = {};
  bool interlaced = false;  // only the IHDR flag; the rows stay in order
  // Each row's filter type, the list repeated over the rows. Filter bytes
  // above 4 are written as they are, with the row's bytes unfiltered.
  std::vector<std::uint8_t> filters = {0};
  int level = 9;  // zlib's compression level; 0 gives stored blocks only
  // IDAT chunks of at most this many bytes (0: one chunk), and a new one
  // after the compressed data of row `newIdatAfterRow` (a sync flush there,
  // so that the rows above decode from the chunks before it); -1: none.
  std::size_t idatPiece = 0;
  int newIdatAfterRow = -1;
  std::vector<PngChunk> afterIhdr = {};  // before PLTE
  std::vector<PngChunk> beforeIdat = {};
  std::vector<PngChunk> afterIdat = {};  // before IEND
  std::vector<SampleChange> changes = {};
};

// The PNG of a width x height picture of gray bytes, top row first.
PngBytes BuildPng(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& pixels,
                  const PngRecipe& recipe = {});

// The six shades as a palette, in the order given.
std::vector<std::array<std::uint8_t, 3>> ShadePalette(const std::vector<std::uint8_t>& shades);

// A row's bytes filtered with filter type 0-4 against the row above (all
// zeros above the first row); bytesPerPixel is at least 1.
std::vector<std::uint8_t> FilterRow(std::uint8_t type, const std::vector<std::uint8_t>& row,
                                    const std::vector<std::uint8_t>& above, std::size_t bytesPerPixel);

// --- Chunks of a file, and damage to them.

struct ChunkPlace {
  std::size_t offset;  // of the chunk's length field
  std::uint32_t length;
  std::string type;
  std::size_t data() const { return offset + 8; }
  std::size_t end() const { return offset + 12 + length; }
};

// The chunks after the signature, as far as whole chunks go.
std::vector<ChunkPlace> ChunksOf(const PngBytes& file);
// The first chunk of that type; the test fails when there is none.
ChunkPlace FirstChunk(const PngBytes& file, const std::string& type);
// Recomputes the CRC of the chunk, after its type or data were changed.
void FixCrc(PngBytes* file, const ChunkPlace& chunk);
// The file with a chunk put in at offset (a chunk boundary).
PngBytes WithChunkAt(const PngBytes& file, std::size_t offset, const PngChunk& chunk);
// The file without the chunk.
PngBytes WithoutChunk(const PngBytes& file, const ChunkPlace& chunk);
// The IDAT chunks' data joined: the zlib stream.
PngBytes ZlibStreamOf(const PngBytes& file);

}  // namespace quarvel_test
