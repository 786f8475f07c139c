#include "extract/png_reader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

// The stream's input is never written to; zlib says so in its declarations.
#define ZLIB_CONST
#include <zlib.h>

#include "image/graph_image.h"
#include "image/png_format.h"

namespace quarvel {

namespace {

constexpr std::uint32_t ChunkType(const char (&name)[5]) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(name[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(name[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(name[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(name[3]));
}
constexpr std::uint32_t kIhdr = ChunkType("IHDR");
constexpr std::uint32_t kPlte = ChunkType("PLTE");
constexpr std::uint32_t kIdat = ChunkType("IDAT");
constexpr std::uint32_t kTrns = ChunkType("tRNS");

// The gray that a pixel which is no gray of ours comes out as: no shade of
// the graph, so that the value it should carry is refused.
constexpr std::uint8_t kNoGray = 2;

// A chunk's length can say at most 2^31 - 1.
constexpr std::uint32_t kMaxChunkLength = 0x7FFFFFFF;
// A type's bytes are letters; the first one's case bit tells an ancillary
// chunk (lower case), which a reader may skip, from a critical one.
constexpr std::uint8_t kAncillaryBit = 0x20;

bool IsLetter(std::uint8_t byte) { return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z'); }

std::uint8_t Paeth(std::uint8_t left, std::uint8_t above, std::uint8_t aboveLeft) {
  const int estimate = left + above - aboveLeft;
  const int toLeft = estimate > left ? estimate - left : left - estimate;
  const int toAbove = estimate > above ? estimate - above : above - estimate;
  const int toAboveLeft = estimate > aboveLeft ? estimate - aboveLeft : aboveLeft - estimate;
  if (toLeft <= toAbove && toLeft <= toAboveLeft) return left;
  return toAbove <= toAboveLeft ? above : aboveLeft;
}

// A filtered row (its filter byte first) unfiltered in place against the
// row above, a pixel's neighbour to the left being kLeft bytes before it (a
// byte in an image of fewer than 8 bits a pixel, which holds several).
template <std::size_t kLeft>
PngStatus UnfilterRow(std::uint8_t* filtered, const std::uint8_t* aboveRow, std::size_t rowBytes) {
  std::uint8_t* row = filtered + 1;
  const std::uint8_t* above = aboveRow + 1;
  const std::size_t size = rowBytes - 1;
  const std::size_t first = std::min(kLeft, size);
  switch (filtered[0]) {
    case 0:
      break;
    case 1:
      for (std::size_t i = kLeft; i < size; ++i) row[i] = static_cast<std::uint8_t>(row[i] + row[i - kLeft]);
      break;
    case 2:
      for (std::size_t i = 0; i < size; ++i) row[i] = static_cast<std::uint8_t>(row[i] + above[i]);
      break;
    case 3:
      for (std::size_t i = 0; i < first; ++i) row[i] = static_cast<std::uint8_t>(row[i] + above[i] / 2);
      for (std::size_t i = kLeft; i < size; ++i) {
        row[i] = static_cast<std::uint8_t>(row[i] + (row[i - kLeft] + above[i]) / 2);
      }
      break;
    case 4:
      for (std::size_t i = 0; i < first; ++i) row[i] = static_cast<std::uint8_t>(row[i] + above[i]);
      for (std::size_t i = kLeft; i < size; ++i) {
        row[i] = static_cast<std::uint8_t>(row[i] + Paeth(row[i - kLeft], above[i], above[i - kLeft]));
      }
      break;
    default:
      return PngStatus::kBadData;
  }
  return PngStatus::kOk;
}

// The grays of a row of kSamples samples a pixel (gray or RGB, then alpha
// when their count is even) of kBytes bytes each: every byte of the gray or
// colour samples equal (r = g = b, and at 16 bits v x 257), every byte of
// the alpha 255, and the gray not the transparent one.
template <unsigned kSamples, unsigned kBytes>
void SampleGrays(const std::uint8_t* pixels, std::uint32_t width, int transparent, std::uint8_t* grays) {
  constexpr unsigned kPixelBytes = kSamples * kBytes;
  constexpr unsigned kColourBytes = (kSamples % 2 == 0 ? kSamples - 1 : kSamples) * kBytes;
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::uint8_t* pixel = pixels + std::size_t{x} * kPixelBytes;
    const std::uint8_t gray = pixel[0];
    bool sound = gray != transparent;
    for (unsigned i = 1; i < kPixelBytes; ++i) sound &= pixel[i] == (i < kColourBytes ? gray : 0xFF);
    grays[x] = sound ? gray : kNoGray;
  }
}

// zlib's own blocks come from the platform layer as the program's do, so
// that a failed one is reported as such (zlib's Z_MEM_ERROR).
voidpf ZlibAllocate(voidpf, uInt items, uInt size) {
  if (size != 0 && items > static_cast<std::size_t>(-1) / size) return Z_NULL;
  return AllocateZeroed(std::size_t{items} * size);
}
void ZlibFree(voidpf, voidpf block) { std::free(block); }

}  // namespace

// Plain data, valid zero-filled, so that it can come from AllocateZeroedArray;
// PngRows ends the stream.
struct PngRows::Inflater {
  z_stream stream;
  bool live;
};

PngRows::PngRows(ByteReader* bytes) : bytes_(bytes) { std::fill(std::begin(paletteGray_), std::end(paletteGray_), -1); }

PngRows::~PngRows() {
  if (inflater_ && inflater_[0].live) inflateEnd(&inflater_[0].stream);
}

PngStatus PngRows::InputEnded() const { return bytes_->failed() ? PngStatus::kReadError : PngStatus::kCutShort; }

std::size_t PngRows::ChunkBytesAtHand() const {
  return std::min<std::size_t>(static_cast<std::size_t>(bytes_->end() - bytes_->cursor()), chunkLeft_);
}

PngStatus PngRows::BringBytes() {
  return bytes_->cursor() != bytes_->end() || bytes_->Refill() ? PngStatus::kOk : InputEnded();
}

void PngRows::ConsumeChunkBytes(std::size_t size) {
  crc_ = UpdateCrc32(crc_, bytes_->cursor(), size);
  bytes_->MoveTo(bytes_->cursor() + size);
  chunkLeft_ -= static_cast<std::uint32_t>(size);
}

PngStatus PngRows::ReadExactly(std::uint8_t* out, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const int byte = bytes_->Next();
    if (byte < 0) return InputEnded();
    out[i] = static_cast<std::uint8_t>(byte);
  }
  return PngStatus::kOk;
}

PngStatus PngRows::ReadChunkHead() {
  std::uint8_t head[kChunkHeadSize];
  const PngStatus status = ReadExactly(head, sizeof head);
  if (status != PngStatus::kOk) return status;
  const std::uint32_t length = BigEndian32(head);
  if (length > kMaxChunkLength || !std::all_of(head + 4, head + 8, IsLetter)) return PngStatus::kBadChunks;
  chunkType_ = BigEndian32(head + 4);
  chunkLeft_ = length;
  crc_ = UpdateCrc32(0, head + 4, 4);
  return PngStatus::kOk;
}

// size is at most what is left of the chunk.
PngStatus PngRows::ReadChunkData(std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    const PngStatus status = BringBytes();
    if (status != PngStatus::kOk) return status;
    const std::size_t part = std::min(size, ChunkBytesAtHand());
    std::memcpy(out, bytes_->cursor(), part);
    ConsumeChunkBytes(part);
    out += part;
    size -= part;
  }
  return PngStatus::kOk;
}

PngStatus PngRows::SkipChunkRest() {
  while (chunkLeft_ > 0) {
    const PngStatus status = BringBytes();
    if (status != PngStatus::kOk) return status;
    ConsumeChunkBytes(ChunkBytesAtHand());
  }
  return CheckChunkCrc();
}

PngStatus PngRows::CheckChunkCrc() {
  std::uint8_t stored[kChunkCrcSize];
  const PngStatus status = ReadExactly(stored, sizeof stored);
  if (status != PngStatus::kOk) return status;
  return BigEndian32(stored) == crc_ ? PngStatus::kOk : PngStatus::kBadChecksum;
}

PngStatus PngRows::AcceptHeader(const std::uint8_t* data) {
  const std::uint32_t width = BigEndian32(data);
  const std::uint32_t height = BigEndian32(data + 4);
  const unsigned depth = data[8];
  const unsigned colourType = data[9];
  // The bit depths each colour type allows; anything else no PNG has.
  bool legal = false;
  switch (colourType) {
    case kPngGrayColourType:
      legal = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
      break;
    case kPngPaletteColourType:
      legal = depth == 1 || depth == 2 || depth == 4 || depth == 8;
      break;
    case kPngRgbColourType:
    case kPngGrayAlphaColourType:
    case kPngRgbAlphaColourType:
      legal = depth == 8 || depth == 16;
      break;
    default:
      break;
  }
  if (!legal || data[10] != kPngCompressionMethod || data[11] != kPngFilterMethod || data[12] > kPngAdam7) {
    return PngStatus::kBadHeader;
  }
  // Gray in fewer bits cannot hold the shades.
  if (colourType == kPngGrayColourType && depth < kPngBitDepth) return PngStatus::kNotGray;
  // An interlaced picture's top rows are spread over the whole file.
  if (data[12] == kPngAdam7) return PngStatus::kInterlaced;
  if (width < 2 || width > kMaxImageWidth || height < 2 || height > kMaxImageHeight) return PngStatus::kBadHeader;
  // Known from the header alone: nothing after it is read.
  if (!PictureHoldsStream(0, width, height)) return PngStatus::kTooSmall;
  // Channels: gray, gray and alpha, RGB, RGBA; a palette's one index.
  const unsigned samples = colourType == kPngRgbColourType       ? 3
                           : colourType == kPngRgbAlphaColourType ? 4
                           : colourType == kPngGrayAlphaColourType ? 2
                                                                   : 1;
  header_ = Header{width, height, depth, colourType, samples};
  return PngStatus::kOk;
}

PngStatus PngRows::AcceptPalette(std::size_t size) {
  constexpr std::size_t kMaxEntries = 256;
  if (size == 0 || size % 3 != 0 || size > 3 * kMaxEntries) return PngStatus::kBadChunks;
  std::uint8_t entries[3 * kMaxEntries]{};
  PngStatus status = ReadChunkData(entries, size);
  if (status == PngStatus::kOk) status = CheckChunkCrc();
  if (status != PngStatus::kOk) return status;
  // An entry with a colour is refused only where a pixel of the values
  // uses it, as any pixel of another colour type.
  paletteEntries_ = static_cast<unsigned>(size / 3);
  for (std::size_t i = 0; i < paletteEntries_; ++i) {
    const std::uint8_t* rgb = entries + 3 * i;
    paletteGray_[i] = rgb[0] == rgb[1] && rgb[1] == rgb[2] ? rgb[0] : kNoGray;
  }
  return PngStatus::kOk;
}

// tRNS: an alpha for each palette entry from the first on (the rest are
// opaque), or the one gray or RGB sample value that is transparent. One that
// PNG does not allow (with an alpha channel, before the palette, longer than
// the palette or of another size) is skipped, as other readers skip it.
PngStatus PngRows::AcceptTransparency(std::size_t size) {
  const bool palette = header_.colourType == kPngPaletteColourType;
  const std::size_t expected = palette                                         ? paletteEntries_
                               : header_.colourType == kPngGrayColourType ? 2
                               : header_.colourType == kPngRgbColourType  ? 6
                                                                            : 0;
  if (size == 0 || (palette ? size > expected : size != expected)) return SkipChunkRest();
  std::uint8_t data[256];
  PngStatus status = ReadChunkData(data, size);
  if (status == PngStatus::kOk) status = CheckChunkCrc();
  if (status != PngStatus::kOk) return status;
  if (palette) {
    for (std::size_t i = 0; i < size; ++i) {
      if (data[i] != 0xFF) paletteGray_[i] = kNoGray;
    }
    return PngStatus::kOk;
  }
  // A gray key: an 8-bit gray, or at 16 bits a gray's v x 257. Any other
  // key only matches pixels that are no gray of ours anyway.
  const unsigned key = data[0] << 8 | data[1];
  const bool gray = size == 2 || (std::equal(data, data + 2, data + 2) && std::equal(data, data + 2, data + 4));
  if (!gray) return PngStatus::kOk;
  if (header_.bitDepth == 8 && key <= 0xFF) transparentGray_ = static_cast<int>(key);
  if (header_.bitDepth == 16 && data[0] == data[1]) transparentGray_ = data[0];
  return PngStatus::kOk;
}

// One chunk between the IHDR and the first IDAT chunk, its head read.
PngStatus PngRows::AcceptChunkBeforeImage(bool* havePalette) {
  if (chunkType_ == kPlte && header_.colourType == kPngPaletteColourType) {
    if (*havePalette) return PngStatus::kBadChunks;
    *havePalette = true;
    return AcceptPalette(chunkLeft_);
  }
  if (chunkType_ == kTrns) return AcceptTransparency(chunkLeft_);
  // Any other image's palette is only a suggestion for displays.
  if (chunkType_ == kPlte || (chunkType_ >> 24 & kAncillaryBit) != 0) return SkipChunkRest();
  // IEND, a second IHDR, or a critical chunk this reader does not know.
  return PngStatus::kBadChunks;
}

PngStatus PngRows::Open() {
  PngStatus status = ReadChunkHead();
  if (status != PngStatus::kOk) return status;
  if (chunkType_ != kIhdr || chunkLeft_ != kIhdrDataSize) return PngStatus::kBadChunks;
  std::uint8_t ihdr[kIhdrDataSize];
  // The whole chunk is read, its CRC checked, before any field is judged.
  status = ReadChunkData(ihdr, sizeof ihdr);
  if (status == PngStatus::kOk) status = CheckChunkCrc();
  if (status == PngStatus::kOk) status = AcceptHeader(ihdr);
  if (status != PngStatus::kOk) return status;

  bool havePalette = false;
  for (;;) {
    status = ReadChunkHead();
    if (status == PngStatus::kOk && chunkType_ == kIdat) break;
    if (status == PngStatus::kOk) status = AcceptChunkBeforeImage(&havePalette);
    if (status != PngStatus::kOk) return status;
  }
  if (header_.colourType == kPngPaletteColourType && !havePalette) return PngStatus::kBadChunks;

  return StartInflating();
}

PngStatus PngRows::StartInflating() {
  const std::size_t pixelBits = std::size_t{header_.bitDepth} * header_.samples;
  rowBytes_ = 1 + (header_.width * pixelBits + 7) / 8;
  bytesPerPixel_ = std::max<std::size_t>(1, pixelBits / 8);
  grays_ = header_.colourType == kPngPaletteColourType ? Grays::kPalette
           : header_.colourType == kPngGrayColourType && header_.bitDepth == 8 && transparentGray_ < 0
               ? Grays::kAsTheyAre
               : Grays::kSamples;
  row_ = AllocateZeroedArray<std::uint8_t>(rowBytes_);
  above_ = AllocateZeroedArray<std::uint8_t>(rowBytes_);
  if (grays_ != Grays::kAsTheyAre) gray_ = AllocateZeroedArray<std::uint8_t>(header_.width);
  inflater_ = AllocateZeroedArray<Inflater>(1);
  if (!row_ || !above_ || (grays_ != Grays::kAsTheyAre && !gray_) || !inflater_) return PngStatus::kNoMemory;
  z_stream& stream = inflater_[0].stream;
  stream.zalloc = ZlibAllocate;
  stream.zfree = ZlibFree;
  const int init = inflateInit(&stream);
  if (init != Z_OK) return init == Z_MEM_ERROR ? PngStatus::kNoMemory : PngStatus::kBadData;
  inflater_[0].live = true;
  // The most rows two series of the picture's width fill. The Adler-32 of
  // the rows follows the last row, which the values may reach only in a
  // picture no taller; elsewhere zlib need not keep the sum (a tenth of the
  // inflating), and the chunks' CRCs guard every byte read.
  const std::uint64_t mostStreamRows =
      (StreamPixelCount(2, header_.width) + header_.width - 1) / header_.width;
  toStreamEnd_ = mostStreamRows >= header_.height;
  if (!toStreamEnd_) inflateValidate(&stream, 0);
  return PngStatus::kOk;
}

PngStatus PngRows::NextIdatData() {
  for (;;) {
    if (chunkLeft_ == 0) {
      PngStatus status = CheckChunkCrc();
      if (status == PngStatus::kOk) status = ReadChunkHead();
      if (status != PngStatus::kOk) return status;
      // The image data is one run of IDAT chunks, and it ended before the
      // rows asked for.
      if (chunkType_ != kIdat) return PngStatus::kBadChunks;
      continue;
    }
    const PngStatus status = BringBytes();
    if (status != PngStatus::kOk) return status;
    z_stream& stream = inflater_[0].stream;
    stream.next_in = bytes_->cursor();
    stream.avail_in = static_cast<uInt>(ChunkBytesAtHand());
    return PngStatus::kOk;
  }
}

// Inflates into out until size bytes came out or the stream ended, with
// *missing what did not come.
PngStatus PngRows::Inflate(std::uint8_t* out, std::size_t size, std::size_t* missing) {
  z_stream& stream = inflater_[0].stream;
  stream.next_out = out;
  stream.avail_out = static_cast<uInt>(size);
  int result = Z_OK;
  while (stream.avail_out > 0 && result != Z_STREAM_END) {
    const uInt offered = stream.avail_in;
    // Called even with no input left: zlib may hold the bits of what is
    // still to come, the stream's end among them.
    result = inflate(&stream, Z_NO_FLUSH);
    // What zlib took is consumed from the file and counts for the CRC.
    ConsumeChunkBytes(offered - stream.avail_in);
    if (result != Z_OK && result != Z_BUF_ERROR && result != Z_STREAM_END) {
      return result == Z_MEM_ERROR ? PngStatus::kNoMemory : PngStatus::kBadData;
    }
    if (result != Z_STREAM_END && stream.avail_out > 0 && stream.avail_in == 0) {
      const PngStatus status = NextIdatData();
      if (status != PngStatus::kOk) return status;
    }
  }
  *missing = stream.avail_out;
  return PngStatus::kOk;
}

PngStatus PngRows::InflateRow() {
  std::size_t missing = 0;
  const PngStatus status = Inflate(row_.get(), rowBytes_, &missing);
  // The image data ends inside the rows the header promises.
  if (status == PngStatus::kOk && missing > 0) return PngStatus::kBadData;
  return status;
}

// The rows the values leave are inflated only for the stream's end: their
// bytes are not judged. After the last row come only the end of the deflate
// data and the Adler-32; the IDAT chunks ending before them leave the sum
// missing.
PngStatus PngRows::InflateToStreamEnd() {
  PngStatus status = PngStatus::kOk;
  for (; rowsRead_ < header_.height && status == PngStatus::kOk; ++rowsRead_) status = InflateRow();
  std::uint8_t past = 0;
  std::size_t missing = 0;
  if (status == PngStatus::kOk) status = Inflate(&past, 1, &missing);
  if (status == PngStatus::kOk && missing == 0) return PngStatus::kBadData;
  return status == PngStatus::kBadChunks ? PngStatus::kBadData : status;
}

PngStatus PngRows::Unfilter() {
  // The filters' neighbour to the left is the byte a pixel before: a
  // constant for the compiler, so that 8-bit gray keeps its loops.
  switch (bytesPerPixel_) {
    case 1: return UnfilterRow<1>(row_.get(), above_.get(), rowBytes_);
    case 2: return UnfilterRow<2>(row_.get(), above_.get(), rowBytes_);
    case 3: return UnfilterRow<3>(row_.get(), above_.get(), rowBytes_);
    case 4: return UnfilterRow<4>(row_.get(), above_.get(), rowBytes_);
    case 6: return UnfilterRow<6>(row_.get(), above_.get(), rowBytes_);
    default: return UnfilterRow<8>(row_.get(), above_.get(), rowBytes_);
  }
}

PngStatus PngRows::PaletteToGray() {
  const std::uint8_t* indices = row_.get() + 1;
  const unsigned depth = header_.bitDepth;
  const unsigned perByte = 8 / depth;
  const unsigned mask = (1u << depth) - 1;
  std::int16_t outside = 0;
  for (std::uint32_t x = 0; x < header_.width; ++x) {
    // The leftmost pixel of a byte is in its highest bits.
    const unsigned shift = 8 - depth * (x % perByte + 1);
    const std::int16_t gray = paletteGray_[(indices[x / perByte] >> shift) & mask];
    outside |= gray;
    gray_[x] = static_cast<std::uint8_t>(gray);
  }
  return outside < 0 ? PngStatus::kBadPixel : PngStatus::kOk;
}

void PngRows::SamplesToGray() {
  const std::uint8_t* pixels = row_.get() + 1;
  const std::uint32_t width = header_.width;
  std::uint8_t* grays = gray_.get();
  const int transparent = transparentGray_;
  const bool wide = header_.bitDepth == 16;
  switch (header_.samples) {
    case 1: return wide ? SampleGrays<1, 2>(pixels, width, transparent, grays)
                        : SampleGrays<1, 1>(pixels, width, transparent, grays);
    case 2: return wide ? SampleGrays<2, 2>(pixels, width, transparent, grays)
                        : SampleGrays<2, 1>(pixels, width, transparent, grays);
    case 3: return wide ? SampleGrays<3, 2>(pixels, width, transparent, grays)
                        : SampleGrays<3, 1>(pixels, width, transparent, grays);
    default: return wide ? SampleGrays<4, 2>(pixels, width, transparent, grays)
                         : SampleGrays<4, 1>(pixels, width, transparent, grays);
  }
}

PngStatus PngRows::NextRow(const std::uint8_t** gray) {
  if (rowsRead_ == header_.height) return PngStatus::kBadData;
  std::swap(row_, above_);
  PngStatus status = InflateRow();
  if (status == PngStatus::kOk) status = Unfilter();
  if (status == PngStatus::kOk && grays_ == Grays::kPalette) status = PaletteToGray();
  if (status == PngStatus::kBadData || status == PngStatus::kBadPixel) return BlameDamage(status);
  if (status != PngStatus::kOk) return status;
  if (grays_ == Grays::kSamples) SamplesToGray();
  ++rowsRead_;
  *gray = grays_ == Grays::kAsTheyAre ? row_.get() + 1 : gray_.get();
  return PngStatus::kOk;
}

PngStatus PngRows::Close() {
  if (toStreamEnd_) {
    const PngStatus status = InflateToStreamEnd();
    if (status == PngStatus::kBadData) return BlameDamage(status);
    if (status != PngStatus::kOk) return status;
  }
  return SkipChunkRest();
}

PngStatus PngRows::BlameDamage(PngStatus fault) {
  const PngStatus chunk = inflater_ != nullptr ? SkipChunkRest() : PngStatus::kOk;
  return chunk == PngStatus::kBadChecksum ? chunk : fault;
}

}  // namespace quarvel
