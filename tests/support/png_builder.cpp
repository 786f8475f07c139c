/*
 * Builds PNG files from a grid of gray bytes according to a PngRecipe, and provides helpers that
 * find, re-checksum, insert, remove or join chunks of an existing file. BuildPng turns each row
 * into samples with RowBytes and applies the recipe's SampleChanges. It then filters the row with
 * FilterRow against the previous unfiltered row and passes all filtered rows to Deflate, which
 * compresses them with zlib and records where a sync flush lets a new IDAT chunk begin. The
 * signature, IHDR, the recipe's extra chunks, PLTE, the IDAT pieces and IEND are then written in
 * that order by PutChunk, which appends each chunk's length, type, data and CRC. The chunk helpers
 * walk a file through ChunksOf, which reads length fields starting just after the 8-byte
 * signature.
 */
#include "support/png_builder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>

#include "image/png_format.h"
#include "support/png_decoder.h"

namespace quarvel_test {

namespace {

// Appends the value big-endian, most significant byte first, which is how PNG stores every length
// and CRC field.
void Put32(PngBytes* out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<std::uint8_t>(value >> shift));
}

// Reads four bytes at `at` as a big-endian value; the caller keeps at + 4 within the file.
std::uint32_t Get32(const PngBytes& file, std::size_t at) {
  return std::uint32_t{file[at]} << 24 | std::uint32_t{file[at + 1]} << 16 | std::uint32_t{file[at + 2]} << 8 |
         file[at + 3];
}

void PutChunk(PngBytes* out, const std::string& type, const std::uint8_t* data, std::size_t size) {
  Put32(out, static_cast<std::uint32_t>(size));
  const std::size_t typeAt = out->size();
  out->insert(out->end(), type.begin(), type.end());
  out->insert(out->end(), data, data + size);
  // The CRC covers the type and the data just appended (4 + size bytes from typeAt) but not the
  // length field; typeAt is an offset rather than a pointer, so it stays valid across the inserts.
  Put32(out, quarvel::UpdateCrc32(0, out->data() + typeAt, 4 + size));
}

void PutChunk(PngBytes* out, const PngChunk& chunk) {
  PutChunk(out, chunk.type, chunk.data.data(), chunk.data.size());
}

bool IsPalette(PngKind kind) {
  return kind == PngKind::kPalette8 || kind == PngKind::kPalette4 || kind == PngKind::kPalette1;
}

struct Layout {
  std::uint8_t colourType;
  std::uint8_t bitDepth;
  std::size_t bytesPerPixel;  // for the filters: at least 1
};

// Gives each kind's IHDR colour type and bit depth, and how far back the filters look: 3 bytes for
// 8-bit RGB, 6 for 16-bit RGB, and 1 for depths below 8, where a pixel is smaller than a byte.
Layout LayoutOf(PngKind kind) {
  switch (kind) {
    case PngKind::kGray8: return {0, 8, 1};
    case PngKind::kGray16: return {0, 16, 2};
    case PngKind::kGray4: return {0, 4, 1};
    case PngKind::kRgb: return {2, 8, 3};
    case PngKind::kRgb16: return {2, 16, 6};
    case PngKind::kGrayAlpha: return {4, 8, 2};
    case PngKind::kGrayAlpha16: return {4, 16, 4};
    case PngKind::kRgba: return {6, 8, 4};
    case PngKind::kRgba16: return {6, 16, 8};
    case PngKind::kPalette8: return {3, 8, 1};
    case PngKind::kPalette4: return {3, 4, 1};
    case PngKind::kPalette1: return {3, 1, 1};
  }
  // Reached only for a value outside the listed enumerators; it falls back to 8-bit gray.
  return {0, 8, 1};
}

// Searches the palette linearly for the first entry with r, g and b all equal to the gray; with no
// match the result is palette.size(), an index just past the palette.
std::uint8_t PaletteIndex(const std::vector<std::array<std::uint8_t, 3>>& palette, std::uint8_t gray) {
  for (std::size_t i = 0; i < palette.size(); ++i) {
    if (palette[i][0] == gray && palette[i][1] == gray && palette[i][2] == gray) return static_cast<std::uint8_t>(i);
  }
  return static_cast<std::uint8_t>(palette.size());
}

// One row's samples as the file stores them, before filtering.
std::vector<std::uint8_t> RowBytes(const PngRecipe& recipe, const std::uint8_t* gray, std::uint32_t width) {
  std::vector<std::uint8_t> row;
  // Packs two pixels per byte with the left one in the high nibble; an odd width leaves the last
  // low nibble zero, so width 3 with nibbles F, 8, 1 gives bytes F8 and 10.
  const auto packNibbles = [&](auto nibbleOf) {
    for (std::uint32_t x = 0; x < width; x += 2) {
      const std::uint8_t high = nibbleOf(gray[x]);
      const std::uint8_t low = x + 1 < width ? nibbleOf(gray[x + 1]) : 0;
      row.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
  };
  switch (recipe.kind) {
    case PngKind::kGray8: row.assign(gray, gray + width); break;
    case PngKind::kGray16:
      // Writes each gray byte twice, which is the 16-bit sample g * 257 in big-endian order.
      for (std::uint32_t x = 0; x < width; ++x) row.insert(row.end(), {gray[x], gray[x]});
      break;
    // Keeps only the top four bits, so 0xF0 and 0xFF both become 15.
    case PngKind::kGray4: packNibbles([](std::uint8_t g) { return static_cast<std::uint8_t>(g >> 4); }); break;
    case PngKind::kRgb:
    case PngKind::kRgb16:
    case PngKind::kGrayAlpha:
    case PngKind::kGrayAlpha16:
    case PngKind::kRgba:
    case PngKind::kRgba16: {
      // Gray or red, green and blue, then an opaque alpha; at 16 bits both
      // bytes of each sample the same (g * 257, and 65535).
      const Layout layout = LayoutOf(recipe.kind);
      const std::size_t sampleBytes = layout.bitDepth / 8;
      // Colour types 2 and 6 carry three colour samples per pixel and types 0 and 4 carry one;
      // types 4 and 6 also carry alpha.
      const std::size_t colours = layout.colourType == 2 || layout.colourType == 6 ? 3 : 1;
      const bool alpha = layout.colourType == 4 || layout.colourType == 6;
      for (std::uint32_t x = 0; x < width; ++x) {
        // The gray byte fills every byte of every colour sample, so an 8-bit RGB pixel of 40 is 40
        // 40 40 and a 16-bit one is six bytes of 40.
        row.insert(row.end(), colours * sampleBytes, gray[x]);
        if (alpha) row.insert(row.end(), sampleBytes, 255);
      }
      break;
    }
    case PngKind::kPalette8:
      // A gray missing from the palette gets the past-the-end index from PaletteIndex, so the file
      // holds an index with no PLTE entry.
      for (std::uint32_t x = 0; x < width; ++x) row.push_back(PaletteIndex(recipe.palette, gray[x]));
      break;
    case PngKind::kPalette4:
      packNibbles([&](std::uint8_t g) { return static_cast<std::uint8_t>(PaletteIndex(recipe.palette, g) & 0x0F); });
      break;
    case PngKind::kPalette1:
      // The leftmost pixel in a byte's highest bit.
      for (std::uint32_t x = 0; x < width; ++x) {
        if (x % 8 == 0) row.push_back(0);
        // Indices 1, 0, 1 set bits 7 and 5 of the first byte, giving 0xA0; the ninth pixel starts
        // a second byte.
        row.back() |= static_cast<std::uint8_t>((PaletteIndex(recipe.palette, gray[x]) & 1) << (7 - x % 8));
      }
      break;
  }
  return row;
}

// The zlib stream of the filtered rows, and the offsets in it where an IDAT
// chunk must begin.
PngBytes Deflate(const std::vector<std::vector<std::uint8_t>>& rows, const PngRecipe& recipe,
                 std::vector<std::size_t>* breaks) {
  // Zero-initialised so that zalloc, zfree and opaque are null, which deflateInit takes to mean
  // zlib's default allocator.
  z_stream z{};
  // A failed init is only recorded as a test failure; the build still goes on.
  if (deflateInit(&z, recipe.level) != Z_OK) ADD_FAILURE() << "deflateInit failed";
  PngBytes out;
  std::uint8_t buffer[16384];
  // Feeds one buffer with the given flush mode and collects all of its output. The loop repeats
  // while deflate fills the whole buffer, since more output may be pending, and under Z_FINISH it
  // repeats until the stream end is reported.
  const auto feed = [&](const std::vector<std::uint8_t>& bytes, int flush) {
    z.next_in = const_cast<Bytef*>(bytes.data());
    z.avail_in = static_cast<uInt>(bytes.size());
    int result;
    do {
      z.next_out = buffer;
      z.avail_out = sizeof buffer;
      result = deflate(&z, flush);
      out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
    } while (z.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
  };
  for (std::size_t y = 0; y < rows.size(); ++y) {
    // A newIdatAfterRow of -1 matches no row, so no break is recorded.
    const bool split = static_cast<int>(y) == recipe.newIdatAfterRow;
    // A sync flush ends the compressed data on a byte boundary, so the bytes up to out.size()
    // decode to every row so far; that offset is saved as a place where an IDAT chunk must start.
    feed(rows[y], split ? Z_SYNC_FLUSH : Z_NO_FLUSH);
    if (split) breaks->push_back(out.size());
  }
  // An empty input with Z_FINISH emits the final block and the Adler-32 trailer.
  feed({}, Z_FINISH);
  deflateEnd(&z);
  return out;
}

}  // namespace

// Subtracts from each byte, modulo 256, the predictor built from the unfiltered byte bytesPerPixel
// back (a), the byte above (b) and the byte above that one (c). For Sub with bytesPerPixel 1, the
// row 10, 12 becomes 10, 2. Types above 4 predict 0 and leave the row as it is. `above` must be at
// least as long as the row.
std::vector<std::uint8_t> FilterRow(std::uint8_t type, const std::vector<std::uint8_t>& row,
                                    const std::vector<std::uint8_t>& above, std::size_t bytesPerPixel) {
  std::vector<std::uint8_t> out(row.size());
  for (std::size_t i = 0; i < row.size(); ++i) {
    const int a = i >= bytesPerPixel ? row[i - bytesPerPixel] : 0;
    const int b = above[i];
    const int c = i >= bytesPerPixel ? above[i - bytesPerPixel] : 0;
    const int predictor = FilterPredictor(type, a, b, c);
    out[i] = static_cast<std::uint8_t>(row[i] - predictor);
  }
  return out;
}

PngBytes BuildPng(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& pixels,
                  const PngRecipe& recipe) {
  // A wrong pixel count is only reported; the loop below still reads width bytes for every row.
  EXPECT_EQ(std::size_t{width} * height, pixels.size()) << "pixels for the picture";
  const Layout layout = LayoutOf(recipe.kind);

  std::vector<std::vector<std::uint8_t>> rows;
  std::vector<std::uint8_t> above;
  for (std::uint32_t y = 0; y < height; ++y) {
    std::vector<std::uint8_t> row = RowBytes(recipe, &pixels[std::size_t{y} * width], width);
    for (const SampleChange& change : recipe.changes) {
      // Changes are applied before filtering, so a decoder sees them in the samples; at() throws
      // std::out_of_range for a byte past the row's end.
      if (change.row == y) row.at(change.byte) = change.value;
    }
    // The first row's `above` is all zeros, sized to the row's sample bytes rather than to its
    // pixel count.
    if (above.empty()) above.assign(row.size(), 0);
    // The filter list repeats over the rows: with {0, 1}, even rows use None and odd rows use Sub.
    const std::uint8_t type = recipe.filters[y % recipe.filters.size()];
    std::vector<std::uint8_t> filtered = {type};
    const std::vector<std::uint8_t> body = FilterRow(type, row, above, layout.bytesPerPixel);
    filtered.insert(filtered.end(), body.begin(), body.end());
    rows.push_back(std::move(filtered));
    // The row above is kept unfiltered, because the filters predict from the original samples.
    above = row;
  }
  std::vector<std::size_t> breaks;
  const PngBytes zlib = Deflate(rows, recipe, &breaks);
  // The stream's end closes the last segment, so every zlib byte falls into some segment.
  breaks.push_back(zlib.size());

  PngBytes file(quarvel::kPngSignature.begin(), quarvel::kPngSignature.end());
  PngBytes ihdr;
  Put32(&ihdr, width);
  Put32(&ihdr, height);
  // The IHDR holds the bit depth, colour type, compression method 0, filter method 0 and the
  // interlace flag; the rows themselves are never interlaced.
  ihdr.insert(ihdr.end(), {layout.bitDepth, layout.colourType, 0, 0, static_cast<std::uint8_t>(recipe.interlaced)});
  PutChunk(&file, "IHDR", ihdr.data(), ihdr.size());
  for (const PngChunk& chunk : recipe.afterIhdr) PutChunk(&file, chunk);
  // A palette kind with an empty palette gets no PLTE chunk.
  if (IsPalette(recipe.kind) && !recipe.palette.empty()) {
    PngBytes plte;
    for (const auto& entry : recipe.palette) plte.insert(plte.end(), entry.begin(), entry.end());
    PutChunk(&file, "PLTE", plte.data(), plte.size());
  }
  for (const PngChunk& chunk : recipe.beforeIdat) PutChunk(&file, chunk);
  std::size_t at = 0;
  // No IDAT chunk straddles a break, and within a segment each chunk holds idatPiece bytes except
  // a shorter last one. With 100 zlib bytes, a break at 40 and idatPiece 30, the chunks hold 30,
  // 10, 30 and 30 bytes.
  for (const std::size_t end : breaks) {
    while (at < end) {
      const std::size_t size = recipe.idatPiece == 0 ? end - at : std::min(recipe.idatPiece, end - at);
      PutChunk(&file, "IDAT", zlib.data() + at, size);
      at += size;
    }
  }
  for (const PngChunk& chunk : recipe.afterIdat) PutChunk(&file, chunk);
  // IEND has no data, so its CRC covers the type alone.
  PutChunk(&file, "IEND", nullptr, 0);
  return file;
}

std::vector<std::array<std::uint8_t, 3>> ShadePalette(const std::vector<std::uint8_t>& shades) {
  std::vector<std::array<std::uint8_t, 3>> palette;
  for (const std::uint8_t shade : shades) palette.push_back({shade, shade, shade});
  return palette;
}

// Walks the chunks starting just past the signature and stops at the first one whose 12 framing
// bytes or data would run past the end; it checks neither CRCs nor types.
std::vector<ChunkPlace> ChunksOf(const PngBytes& file) {
  std::vector<ChunkPlace> chunks;
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::uint32_t length = Get32(file, at);
    // Written as a subtraction: at + 12 <= size holds here, so this cannot wrap the way at + 12 +
    // length could.
    if (length > file.size() - at - 12) break;
    chunks.push_back({at, length, std::string(file.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                              file.begin() + static_cast<std::ptrdiff_t>(at + 8))});
    at += 12 + length;
  }
  return chunks;
}

ChunkPlace FirstChunk(const PngBytes& file, const std::string& type) {
  for (const ChunkPlace& chunk : ChunksOf(file)) {
    if (chunk.type == type) return chunk;
  }
  // Records a failure and returns a zero-length chunk at offset 8, so the caller can go on.
  ADD_FAILURE() << "no " << type << " chunk";
  return {8, 0, type};
}

void FixCrc(PngBytes* file, const ChunkPlace& chunk) {
  // Covers the type and data but skips the 4-byte length field, and writes the result into the CRC
  // field after the data; the length field itself is left as it is.
  const std::uint32_t crc = quarvel::UpdateCrc32(0, file->data() + chunk.offset + 4, 4 + chunk.length);
  quarvel::PutBigEndian32(file->data() + chunk.data() + chunk.length, crc);
}

PngBytes WithChunkAt(const PngBytes& file, std::size_t offset, const PngChunk& chunk) {
  PngBytes made;
  PutChunk(&made, chunk);
  // Builds the file up to offset, then the new chunk with its own valid CRC, then the rest; offset
  // is not checked to be a chunk boundary.
  PngBytes out(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(offset));
  out.insert(out.end(), made.begin(), made.end());
  out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(offset), file.end());
  return out;
}

PngBytes WithoutChunk(const PngBytes& file, const ChunkPlace& chunk) {
  PngBytes out(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(chunk.offset));
  // chunk.end() includes the CRC, so the whole chunk is removed.
  out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(chunk.end()), file.end());
  return out;
}

PngBytes ZlibStreamOf(const PngBytes& file) {
  PngBytes zlib;
  for (const ChunkPlace& chunk : ChunksOf(file)) {
    if (chunk.type == "IDAT") {
      // IDAT data is joined in file order, even when other chunks sit between the IDATs.
      zlib.insert(zlib.end(), file.begin() + static_cast<std::ptrdiff_t>(chunk.data()),
                  file.begin() + static_cast<std::ptrdiff_t>(chunk.data() + chunk.length));
    }
  }
  return zlib;
}

}  // namespace quarvel_test
