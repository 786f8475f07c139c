// The whole /X run over PNG bytes (the input, after the PNG signature when
// it does not begin with one). Beyond memory errors, leaks and hangs it holds
// the run to a reading of its own, made with the tests' inflater
// (tests/support/png_decoder.cpp): chunk by chunk as far as the chunk in
// which the value stream ends, every chunk read whole and its CRC right, and
// the rows that hold the stream inflated and unfiltered. A pixel is a gray
// when its red, green and blue are equal, it is fully opaque (alpha channel,
// or tRNS) and each 16-bit sample is some v x 257. The run must succeed
// exactly when that reading gives a count of 1 or 2 and the values, in a
// picture that can hold them, and then write "%lf" of each value.
//
// Where the values may reach the last row (a picture no taller than two
// series of its width fill), the whole zlib stream must be sound and hold
// exactly the rows: the run reads it to its end and checks its Adler-32.
//
// Where the product may rightly go either way, the reading says so and only
// the absence of faults is checked: damage in the deflate data past the
// values' rows of a taller picture (zlib may decode ahead of what is asked), a
// stream that ends inside the last row that holds values, palette entries
// past what the bit depth can index, a PLTE in a gray image, a chunk type
// that is not four letters, a second IHDR, PLTE or tRNS, and a zlib window
// smaller than the copies reach back.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "extract/extract.h"
#include "fuzz_support.h"
#include "support/png_decoder.h"

using namespace quarvel_fuzz;
using quarvel_test::PngBig32;
using quarvel_test::PngCrc;

namespace {

constexpr std::array<std::uint8_t, 8> kSignature{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

enum class Verdict { kAccept, kRefuse, kEither };


bool IsLetter(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool IsShade(std::uint8_t v) { return v == 0 || v == 1 || v == 127 || v == 128 || v == 254 || v == 255; }

struct Chunk {
  bool sound = false;  // whole, a length below 2^31, the CRC right
  std::string type;
  const std::uint8_t* data = nullptr;
  std::uint32_t length = 0;
  std::size_t end = 0;
};

Chunk ReadChunk(const std::vector<std::uint8_t>& file, std::size_t at) {
  Chunk chunk;
  if (file.size() - at < 12) return chunk;
  chunk.length = PngBig32(&file[at]);
  if (chunk.length > 0x7FFFFFFF || chunk.length > file.size() - at - 12) return chunk;
  chunk.type.assign(file.begin() + static_cast<std::ptrdiff_t>(at + 4), file.begin() + static_cast<std::ptrdiff_t>(at + 8));
  chunk.data = &file[at + 8];
  chunk.end = at + 12 + chunk.length;
  chunk.sound = PngCrc(&file[at + 4], 4 + chunk.length) == PngBig32(chunk.data + chunk.length);
  return chunk;
}

struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned depth = 8;
  unsigned channels = 1;  // samples a pixel: gray, gray and alpha, RGB, RGBA; a palette index
  bool palette = false;
  std::vector<unsigned> entries;  // the gray of each PLTE entry, 2 (no shade) for a colour or not opaque
  int transparent = -1;      // the 8-bit gray that tRNS makes transparent
  std::size_t PixelBits() const { return std::size_t{depth} * channels; }
  std::size_t RowBytes() const { return 1 + (std::size_t{width} * PixelBits() + 7) / 8; }
  // The inflated bytes up to pixel `pixels` - 1, and to the end of its row.
  std::size_t BytesThrough(std::uint64_t pixels) const {
    const std::uint64_t last = pixels - 1;
    return static_cast<std::size_t>(last / width * RowBytes() + 1 + ((last % width + 1) * PixelBits() + 7) / 8);
  }
  std::size_t RowsThrough(std::uint64_t pixels) const {
    return static_cast<std::size_t>((pixels - 1) / width + 1) * RowBytes();
  }
};

// The gray of the pixel at row[at...]: its first sample when every byte of
// its gray or colour samples is that (r = g = b, 16-bit samples v x 257),
// every byte of its alpha 255 and it is not the transparent gray; else 2,
// which is no shade.
unsigned SampleGray(const Picture& picture, const std::uint8_t* pixel) {
  const unsigned bytes = picture.depth / 8;
  const unsigned colourBytes = (picture.channels % 2 == 0 ? picture.channels - 1 : picture.channels) * bytes;
  bool gray = pixel[0] != picture.transparent;
  for (unsigned i = 0; i < picture.channels * bytes; ++i) gray = gray && pixel[i] == (i < colourBytes ? pixel[0] : 255);
  return gray ? pixel[0] : 2;
}

// The first `pixels` pixels from the rows inflated so far (which hold them):
// false for a filter byte above 4 or a pixel that is no shade; a palette
// index past the palette's end among the rest of the last row makes *either
// true.
bool Pixels(const Picture& picture, const std::vector<std::uint8_t>& raw, std::uint64_t pixels,
            std::vector<std::uint8_t>* gray, bool* either) {
  const std::size_t rowBytes = picture.RowBytes();
  const std::size_t rows = static_cast<std::size_t>((pixels - 1) / picture.width + 1);
  std::vector<std::uint8_t> above(rowBytes - 1, 0), row(rowBytes - 1);
  gray->clear();
  for (std::size_t y = 0; y < rows; ++y) {
    const std::size_t start = y * rowBytes;
    const std::uint8_t filter = raw[start];
    if (filter > 4) return false;
    const std::size_t available = std::min(rowBytes - 1, raw.size() - start - 1);
    const std::size_t left = std::max<std::size_t>(1, picture.PixelBits() / 8);
    for (std::size_t i = 0; i < available; ++i) {
      const int a = i >= left ? row[i - left] : 0, b = above[i], c = i >= left ? above[i - left] : 0;
      int predictor = 0;
      if (filter == 1) predictor = a;
      if (filter == 2) predictor = b;
      if (filter == 3) predictor = (a + b) / 2;
      if (filter == 4) {
        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      row[i] = static_cast<std::uint8_t>(raw[start + 1 + i] + predictor);
    }
    for (std::uint32_t x = 0; x < picture.width && (x + 1) * picture.PixelBits() <= available * 8; ++x) {
      const std::size_t p = y * picture.width + x;
      unsigned value = row[x * picture.PixelBits() / 8];
      if (picture.depth < 8) value = (value >> (8 - picture.depth - x * picture.depth % 8)) & ((1u << picture.depth) - 1);
      if (picture.palette) {
        if (value >= picture.entries.size()) {
          if (p < pixels) return false;
          *either = true;
          continue;
        }
        value = picture.entries[value];
      } else {
        value = SampleGray(picture, &row[x * picture.PixelBits() / 8]);
      }
      if (p < pixels) {
        if (!IsShade(static_cast<std::uint8_t>(value))) return false;
        gray->push_back(static_cast<std::uint8_t>(value));
      }
    }
    above = row;
  }
  return gray->size() >= pixels;
}

// The most rows that two series of `width` values fill: in a picture no
// taller the values may reach the last row.
std::uint64_t MostStreamRows(std::uint32_t width) { return (64 * (1 + 2 * std::uint64_t{width}) + width - 1) / width; }

double DoubleAt(const std::vector<std::uint8_t>& gray, std::size_t index) {
  std::uint64_t pattern = 0;
  for (unsigned j = 0; j < 64; ++j) {
    const std::uint8_t shade = gray[64 * index + j];
    if (shade == 1 || shade == 128 || shade == 254) pattern |= std::uint64_t{1} << (8 * (7 - j / 8) + j % 8);
  }
  double value;
  std::memcpy(&value, &pattern, sizeof value);
  return value;
}

// The stream read through inflated bytes up to `wanted`: refused, or
// accepted with its text.
Verdict ReadStream(const Picture& picture, const std::vector<std::uint8_t>& zlib, std::size_t wanted,
                   std::uint64_t pixels, unsigned stored, std::string* text, bool* either) {
  const quarvel_test::PartialInflate inflated = quarvel_test::InflateUntil(zlib, wanted);
  if (inflated.ending != quarvel_test::PartialInflate::kWanted) return Verdict::kRefuse;
  if (inflated.farthest > inflated.window) *either = true;
  std::vector<std::uint8_t> gray;
  if (!Pixels(picture, inflated.out, pixels, &gray, either)) return Verdict::kRefuse;
  const std::size_t n = picture.width;
  char line[1024];
  text->clear();
  for (std::size_t x = 0; x < n; ++x) {
    if (stored == 1) {
      std::snprintf(line, sizeof line, "%lf\n", DoubleAt(gray, 1 + x));
    } else {
      std::snprintf(line, sizeof line, "%lf %lf\n", DoubleAt(gray, 1 + x), DoubleAt(gray, 1 + n + x));
    }
    *text += line;
  }
  return Verdict::kAccept;
}

// tRNS as PNG allows it: after the palette, an alpha for each of its first
// entries; a gray or RGB colour that is transparent, 16-bit samples each. Any
// other is ignored.
void Transparency(const Chunk& chunk, bool afterPalette, Picture* picture) {
  const std::uint8_t* data = chunk.data;
  if (picture->palette) {
    if (!afterPalette || chunk.length == 0 || chunk.length > picture->entries.size()) return;
    for (std::uint32_t i = 0; i < chunk.length; ++i) {
      if (data[i] != 255) picture->entries[i] = 2;
    }
    return;
  }
  const unsigned samples = picture->channels == 1 ? 1 : picture->channels == 3 ? 3 : 0;
  if (samples == 0 || chunk.length != 2 * samples) return;
  const auto sample = [&](unsigned i) { return unsigned{data[2 * i]} << 8 | data[2 * i + 1]; };
  const unsigned key = sample(0);
  for (unsigned i = 1; i < samples; ++i) {
    if (sample(i) != key) return;
  }
  if (picture->depth == 8 && key < 256) picture->transparent = static_cast<int>(key);
  if (picture->depth == 16 && key % 257 == 0) picture->transparent = static_cast<int>(key / 257);
}

// The IHDR's picture: false for one that the run refuses.
bool AcceptHeader(const Chunk& chunk, Picture* picture) {
  if (!chunk.sound || chunk.type != "IHDR" || chunk.length != 13) return false;
  const std::uint8_t* h = chunk.data;
  picture->width = PngBig32(h);
  picture->height = PngBig32(h + 4);
  picture->depth = h[8];
  const unsigned colourType = h[9];
  if (picture->width < 2 || picture->width > 65535 || picture->height < 2 || picture->height > 65535) return false;
  if (h[10] != 0 || h[11] != 0 || h[12] != 0) return false;
  picture->palette = colourType == 3;
  // Gray, RGB, gray and alpha, RGBA at 8 or 16 bits; a palette at 1 to 8.
  const bool wide = picture->depth == 8 || picture->depth == 16;
  const bool indexed = picture->palette && (picture->depth == 1 || picture->depth == 2 || picture->depth == 4 ||
                                            picture->depth == 8);
  picture->channels = colourType == 2 ? 3 : colourType == 4 ? 2 : colourType == 6 ? 4 : 1;
  return indexed || (wide && (colourType == 0 || colourType == 2 || colourType == 4 || colourType == 6));
}

Verdict Expected(const std::vector<std::uint8_t>& file, std::string* text) {
  bool either = false;
  std::size_t at = 8;
  Chunk chunk = ReadChunk(file, at);
  Picture picture;
  if (!AcceptHeader(chunk, &picture)) return Verdict::kRefuse;

  // The chunks before the first IDAT.
  bool plte = false;
  bool trns = false;
  for (;;) {
    at = chunk.end;
    chunk = ReadChunk(file, at);
    if (!chunk.sound) return Verdict::kRefuse;
    if (!std::all_of(chunk.type.begin(), chunk.type.end(), [](char c) { return IsLetter(static_cast<std::uint8_t>(c)); })) {
      either = true;
    }
    if (chunk.type == "IDAT") break;
    if (chunk.type == "IHDR") either = true;
    if (chunk.type == "IEND") return Verdict::kRefuse;
    if (chunk.type == "PLTE") {
      if (plte || !picture.palette) either = true;
      plte = true;
      if (picture.palette) {
        const std::uint32_t entries = chunk.length / 3;
        if (chunk.length % 3 != 0 || entries < 1 || entries > 256) return Verdict::kRefuse;
        if (entries > (1u << picture.depth)) either = true;
        picture.entries.clear();
        for (std::uint32_t i = 0; i < entries; ++i) {
          const std::uint8_t* rgb = chunk.data + 3 * i;
          picture.entries.push_back(rgb[0] == rgb[1] && rgb[1] == rgb[2] ? rgb[0] : 2);
        }
      }
    } else if (chunk.type == "tRNS") {
      if (trns) either = true;
      trns = true;
      Transparency(chunk, plte, &picture);
    } else if ((chunk.type[0] & 0x20) == 0 && chunk.type != "IHDR") {
      return Verdict::kRefuse;
    }
  }
  if (picture.palette && !plte) return Verdict::kRefuse;

  // The run of sound IDAT chunks: the reader never goes past the first
  // chunk that is not one, and fails there if the stream is not read by then.
  std::vector<std::uint8_t> zlib;
  while (chunk.sound && chunk.type == "IDAT") {
    zlib.insert(zlib.end(), chunk.data, chunk.data + chunk.length);
    chunk = ReadChunk(file, chunk.end);
  }

  if (std::uint64_t{picture.width} * picture.height < 64) return Verdict::kRefuse;
  const quarvel_test::PartialInflate head = quarvel_test::InflateUntil(zlib, picture.BytesThrough(64));
  if (head.ending != quarvel_test::PartialInflate::kWanted) return Verdict::kRefuse;
  std::vector<std::uint8_t> gray;
  if (!Pixels(picture, head.out, 64, &gray, &either)) return Verdict::kRefuse;
  const double count = DoubleAt(gray, 0);
  if (count != 1.0 && count != 2.0) return Verdict::kRefuse;
  const unsigned stored = count == 1.0 ? 1 : 2;
  const std::uint64_t pixels = 64 * (1 + std::uint64_t{stored} * picture.width);
  if (std::uint64_t{picture.width} * picture.height < pixels) return Verdict::kRefuse;

  // Through the last pixel of the stream, and through the end of its row.
  std::string shortText, rowText;
  const Verdict shortest = ReadStream(picture, zlib, picture.BytesThrough(pixels), pixels, stored, &shortText, &either);
  const Verdict rows = ReadStream(picture, zlib, picture.RowsThrough(pixels), pixels, stored, &rowText, &either);
  if (shortest != rows) return Verdict::kEither;
  if (shortest == Verdict::kAccept) {
    const quarvel_test::PartialInflate whole = quarvel_test::InflateUntil(zlib, static_cast<std::size_t>(-1));
    if (picture.height <= MostStreamRows(picture.width)) {
      // The values may reach the last row: the stream is read to its end,
      // Adler-32 and all, and holds exactly the rows.
      if (whole.ending != quarvel_test::PartialInflate::kEnded ||
          whole.out.size() != std::size_t{picture.height} * picture.RowBytes()) {
        return either ? Verdict::kEither : Verdict::kRefuse;
      }
    } else if (whole.ending == quarvel_test::PartialInflate::kBroken) {
      // Damage after the stream that zlib may meet while decoding ahead.
      either = true;
    }
    *text = shortText;
  }
  return either ? Verdict::kEither : shortest;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InitFuzzProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> file;
  if (size < kSignature.size() || !std::equal(kSignature.begin(), kSignature.end(), data)) {
    file.assign(kSignature.begin(), kSignature.end());
  }
  file.insert(file.end(), data, data + size);

  const std::string imagePath = FreshPath(".png");
  const std::string textPath = FreshPath(".txt");
  WriteBytes(imagePath, file.data(), file.size());

  const int status = quarvel::ExtractValues(imagePath.c_str(), textPath.c_str());

  bool written = false;
  const std::string text = ReadAll(textPath, &written);
  Remove(textPath);
  Remove(imagePath);

  FUZZ_CHECK(status == 0 || status == 1, "status %d\n", status);
  FUZZ_CHECK(written == (status == 0));
  std::string expected;
  const Verdict verdict = Expected(file, &expected);
  if (verdict == Verdict::kEither) return 0;
  FUZZ_CHECK(status == (verdict == Verdict::kAccept ? 0 : 1), "status %d, the reading %s\n", status,
             verdict == Verdict::kAccept ? "accepts" : "refuses");
  FUZZ_CHECK(text == expected, "text of %zu bytes, expected %zu\n", text.size(), expected.size());
  return 0;
}
