/*
 * Decodes PNG and zlib data independently of the product's reader, so tests can check that
 * reader's output and measure how the data was compressed. InflateStream reads a zlib header, the
 * deflate blocks and the Adler-32 through BitReader, builds Code tables for fixed and dynamic
 * blocks, and counts literals, copies and the farthest copy distance in an Output. Errors travel
 * as exceptions: Failure for broken data, its subclass RanOut when the input ends early, and
 * Reached when Output hits a requested size, which lets InflateUntil stop partway. DecodePng
 * accepts only 8-bit gray non-interlaced PNGs; it checks chunk order and CRCs, then inflates the
 * joined IDAT data and undoes each row's filter with FilterPredictor.
 */
#include "support/png_decoder.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <stdexcept>

namespace quarvel_test {

namespace {

// Every decoding error is a Failure, and its message becomes the error text that Inflate,
// InflateUntil and DecodePng return.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The data ended where the stream goes on.
struct RanOut : Failure {
  // Thrown by BitReader; InflateOrThrow turns it into a plain Failure, while InflateUntil reports
  // it as kRanOut.
  RanOut() : Failure("deflate data ends early") {}
};
// The output asked for is there.
struct Reached {};

// The inflated bytes, and the farthest back that a copy reached.
struct Output {
  std::vector<std::uint8_t> bytes;
  // Push throws Reached when the output reaches this size; the default maximum never stops it.
  std::size_t limit = static_cast<std::size_t>(-1);
  // The largest copy distance seen so far.
  std::size_t farthest = 0;
  // The deflate symbols read: literal bytes, and copies.
  std::uint64_t literals = 0;
  std::uint64_t copies = 0;
  // Counts copies with a distance above 1 whose length is not a multiple of 3.
  std::uint64_t farCopiesOffThrees = 0;
  void Push(std::uint8_t byte) {
    bytes.push_back(byte);
    // Checked after each byte, so output stops exactly at the limit, even in the middle of a copy
    // or a stored block.
    if (bytes.size() >= limit) throw Reached{};
  }
};


// Computes Adler-32: a starts at 1 and sums the bytes, b sums the successive values of a, both
// modulo 65521; the single byte 1 gives 0x00020002.
std::uint32_t Adler(const std::vector<std::uint8_t>& bytes) {
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t byte : bytes) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  return b << 16 | a;
}

class BitReader {
 public:
  BitReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // Bits come least significant first, as deflate packs them, with each new byte shifted in above
  // the bits already held. Bits(0) returns 0 without reading anything, and counts of at most 16
  // keep the buffer far below 64 bits. Running out of data throws RanOut.
  unsigned Bits(unsigned count) {
    // Whole bytes are taken into a buffer as needed, so a bit costs a shift.
    while (held_ < count) {
      if (next_ >= size_) throw RanOut();
      buffer_ |= std::uint64_t{data_[next_++]} << held_;
      held_ += 8;
    }
    const auto value = static_cast<unsigned>(buffer_ & ((std::uint64_t{1} << count) - 1));
    buffer_ >>= count;
    held_ -= count;
    return value;
  }
  void ToByte() {
    // Drops the leftover bits of a partly read byte so reading resumes on a byte boundary; whole
    // bytes already in the buffer are kept.
    buffer_ >>= held_ % 8;
    held_ -= held_ % 8;
  }
  // The bytes consumed, a byte held in the buffer counting as not yet.
  std::size_t byte() const { return next_ - held_ / 8; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t next_ = 0;
  std::uint64_t buffer_ = 0;
  unsigned held_ = 0;
};

// A canonical Huffman code read a bit at a time. As zlib does, an
// incomplete code is refused, except one of a single one-bit code (or none)
// for literals and distances.
class Code {
 public:
  // count_ holds how many symbols have each length, and length 0 marks a symbol as unused. `left`
  // is the number of codes still free at each length: it doubles with every bit and loses the
  // codes used there, so lengths 1, 1 leave 0 free (a complete code), while a lone length 1 leaves
  // codes free at every length.
  explicit Code(const std::vector<std::uint8_t>& lengths, bool codeLengths = false) {
    int longest = 0;
    for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
      ++count_[lengths[symbol]];
      longest = std::max<int>(longest, lengths[symbol]);
    }
    count_[0] = 0;
    int left = 1;
    for (int bits = 1; bits <= 15; ++bits) {
      left = 2 * left - count_[bits];
      if (left < 0) throw Failure("over-subscribed code");
    }
    // An incomplete code is accepted only when its longest length is 1 and it is not a code-length
    // code; code-length codes must always be complete.
    if (left > 0 && (codeLengths || longest > 1)) throw Failure("incomplete code");
    std::array<int, 16> offset{};
    // offset[n] is where the symbols of length n begin in symbols_, which lists symbols by length
    // and, within one length, by symbol number.
    for (int bits = 1; bits < 15; ++bits) offset[bits + 1] = offset[bits] + count_[bits];
    symbols_.resize(lengths.size());
    for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
      if (lengths[symbol] != 0) symbols_[offset[lengths[symbol]]++] = static_cast<int>(symbol);
    }
  }
  // Reads the code most significant bit first; at each length, `first` is the first code of that
  // length and `index` the position of its symbols in symbols_. With lengths 2, 1, 3, 3 for
  // symbols 0 to 3, the codes are 10, 0, 110 and 111. Reading 1 then 0 gives code 2 with first 2
  // and index 1, which selects symbols_[1], symbol 0.
  int Decode(BitReader& in) const {
    int code = 0, first = 0, index = 0;
    for (int bits = 1; bits <= 15; ++bits) {
      code |= static_cast<int>(in.Bits(1));
      const int count = count_[bits];
      if (code - first < count) return symbols_[index + code - first];
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    // Reached when the bits match no code, such as the unused code of a one-code set.
    throw Failure("no such code");
  }

 private:
  std::array<int, 16> count_{};
  std::vector<int> symbols_;
};

// These are the deflate format's base lengths and extra-bit counts for length symbols 257 to 285,
// and its base distances and extra-bit counts for distance symbols 0 to 29.
constexpr std::array<int, 29> kLengthBase{3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                          31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<int, 29> kLengthExtra{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<int, 30> kDistanceBase{1,   2,   3,   4,   5,   7,    9,    13,   17,   25,
                                            33,  49,  65,  97,  129, 193,  257,  385,  513,  769,
                                            1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<int, 30> kDistanceExtra{0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

void InflateBlock(BitReader& in, const Code& literals, const Code& distances, Output* out) {
  for (;;) {
    const int symbol = literals.Decode(in);
    if (symbol < 256) {
      ++out->literals;
      out->Push(static_cast<std::uint8_t>(symbol));
      continue;
    }
    // Symbol 256 ends the block.
    if (symbol == 256) return;
    // Symbols 286 and 287 can come from the fixed code, which has 288 symbols, but they stand for
    // no length.
    if (symbol > 285) throw Failure("bad length symbol");
    // Symbol 265, for instance, has base 11 and one extra bit, giving a length of 11 or 12.
    const int length = kLengthBase[symbol - 257] + static_cast<int>(in.Bits(kLengthExtra[symbol - 257]));
    const int distanceSymbol = distances.Decode(in);
    if (distanceSymbol > 29) throw Failure("bad distance symbol");
    const std::size_t distance =
        static_cast<std::size_t>(kDistanceBase[distanceSymbol] + static_cast<int>(in.Bits(kDistanceExtra[distanceSymbol])));
    // A copy may reach no further back than the bytes output so far in this stream, and never past
    // deflate's 32 KiB window.
    if (distance > out->bytes.size() || distance > 32768) throw Failure("distance too far back");
    out->farthest = std::max(out->farthest, distance);
    ++out->copies;
    if (distance > 1 && length % 3 != 0) ++out->farCopiesOffThrees;
    // Copies one byte at a time so an overlapping copy repeats itself: distance 1 with length 5
    // writes the last byte five more times.
    for (int i = 0; i < length; ++i) out->Push(out->bytes[out->bytes.size() - distance]);
  }
}

void InflateDynamic(BitReader& in, Output* out) {
  // These are the header counts of literal/length codes, distance codes and code-length codes;
  // counts above 286 and 30 are refused just below.
  const unsigned literalCount = in.Bits(5) + 257;
  const unsigned distanceCount = in.Bits(5) + 1;
  const unsigned lengthCodeCount = in.Bits(4) + 4;
  if (literalCount > 286 || distanceCount > 30) throw Failure("too many codes");
  static constexpr std::array<int, 19> kOrder{16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  std::vector<std::uint8_t> lengthLengths(19, 0);
  // Code-length lengths arrive in the fixed permuted order, and those not sent stay 0.
  for (unsigned i = 0; i < lengthCodeCount; ++i) lengthLengths[kOrder[i]] = static_cast<std::uint8_t>(in.Bits(3));
  const Code lengthCode(lengthLengths, true);
  std::vector<std::uint8_t> lengths;
  while (lengths.size() < literalCount + distanceCount) {
    const int symbol = lengthCode.Decode(in);
    if (symbol < 16) {
      lengths.push_back(static_cast<std::uint8_t>(symbol));
    } else if (symbol == 16) {
      if (lengths.empty()) throw Failure("repeat with no length before");
      const std::uint8_t before = lengths.back();
      // Symbol 16 repeats the previous length 3 to 6 times, 17 writes 3 to 10 zeros and 18 writes
      // 11 to 138. A run may cross from literal lengths into distance lengths, because both are
      // read as one list.
      for (unsigned i = in.Bits(2) + 3; i > 0; --i) lengths.push_back(before);
    } else {
      const unsigned zeros = symbol == 17 ? in.Bits(3) + 3 : in.Bits(7) + 11;
      lengths.insert(lengths.end(), zeros, 0);
    }
  }
  // A run that overshoots the total is refused rather than trimmed.
  if (lengths.size() != literalCount + distanceCount) throw Failure("lengths run past their count");
  // Without a code for symbol 256, the block could never end.
  if (lengths[256] == 0) throw Failure("no end of block");
  const Code literals(std::vector<std::uint8_t>(lengths.begin(), lengths.begin() + literalCount));
  const Code distances(std::vector<std::uint8_t>(lengths.begin() + literalCount, lengths.end()));
  InflateBlock(in, literals, distances, out);
}

// The header, the blocks and the Adler-32, read from `in` (at the stream's
// start) into out.
void InflateStream(BitReader& in, Output* out) {
  const unsigned method = in.Bits(8);
  const unsigned flags = in.Bits(8);
  // Requires compression method 8, a window of at most 2^15 (CINFO up to 7), the two header bytes
  // as a big-endian number divisible by 31, and no preset dictionary. For example, 78 9C passes,
  // since 0x789C is 31 x 996.
  if ((method & 0x0F) != 8 || (method >> 4) > 7 || (method * 256 + flags) % 31 != 0 || (flags & 0x20) != 0) {
    throw Failure("bad zlib header");
  }
  for (bool last = false; !last;) {
    last = in.Bits(1) != 0;
    const unsigned type = in.Bits(2);
    if (type == 0) {
      // Stored blocks start on a byte boundary, and LEN must equal the complement of NLEN.
      in.ToByte();
      const unsigned length = in.Bits(16);
      if ((in.Bits(16) ^ 0xFFFF) != length) throw Failure("stored length check");
      for (unsigned i = 0; i < length; ++i) out->Push(static_cast<std::uint8_t>(in.Bits(8)));
      continue;
    }
    if (type == 1) {
      // In the fixed code, literals 0 to 143 take 8 bits, 144 to 255 take 9, 256 to 279 take 7 and
      // 280 to 287 take 8. All 32 distance codes take 5 bits, and distances 30 and 31 are refused
      // in InflateBlock.
      std::vector<std::uint8_t> literalLengths(288, 8);
      for (int i = 144; i < 256; ++i) literalLengths[i] = 9;
      for (int i = 256; i < 280; ++i) literalLengths[i] = 7;
      InflateBlock(in, Code(literalLengths), Code(std::vector<std::uint8_t>(32, 5)), out);
    } else if (type == 2) {
      InflateDynamic(in, out);
    } else {
      throw Failure("block type 3");
    }
  }
  // The Adler-32 follows the last block on a byte boundary, most significant byte first, and
  // covers all the inflated bytes.
  in.ToByte();
  std::uint32_t adler = 0;
  for (int i = 0; i < 4; ++i) adler = adler << 8 | in.Bits(8);
  if (adler != Adler(out->bytes)) throw Failure("bad Adler-32");
}

std::vector<std::uint8_t> InflateOrThrow(const std::vector<std::uint8_t>& zlib, Output* counts = nullptr) {
  BitReader in(zlib.data(), zlib.size());
  Output out;
  try {
    InflateStream(in, &out);
  } catch (const RanOut&) {
    throw Failure("zlib stream too short");
  }
  // Bytes left after the Adler-32 are refused; byte() does not count a whole byte that is still
  // buffered.
  if (in.byte() != zlib.size()) throw Failure("bytes after the stream");
  if (counts != nullptr) {
    counts->literals = out.literals;
    counts->copies = out.copies;
    counts->farCopiesOffThrees = out.farCopiesOffThrees;
  }
  return std::move(out.bytes);
}

}  // namespace

// On failure, the error text is set and the result is empty. On success the error is cleared, so
// an empty error is what distinguishes a stream that inflates to nothing.
std::vector<std::uint8_t> Inflate(const std::vector<std::uint8_t>& zlib, std::string* error) {
  try {
    error->clear();
    return InflateOrThrow(zlib);
  } catch (const Failure& failure) {
    *error = failure.what();
    return {};
  }
}

// Inflates until `wanted` bytes are out, the stream ends, or decoding fails. `consumed` is the
// number of input bytes read at that moment, which may fall in the middle of a symbol when the
// limit is hit.
PartialInflate InflateUntil(const std::vector<std::uint8_t>& zlib, std::size_t wanted) {
  PartialInflate result;
  BitReader in(zlib.data(), zlib.size());
  Output out;
  out.limit = wanted;
  try {
    // A limit of 0 is met before even the header is read, so consumed stays 0.
    if (wanted == 0) throw Reached{};
    InflateStream(in, &out);
    result.ending = PartialInflate::kEnded;
  } catch (const Reached&) {
    result.ending = PartialInflate::kWanted;
  } catch (const RanOut&) {
    result.ending = PartialInflate::kRanOut;
  } catch (const Failure& failure) {
    result.ending = PartialInflate::kBroken;
    result.error = failure.what();
  }
  result.consumed = in.byte();
  result.farthest = out.farthest;
  // Computes the window size from CINFO, the top four bits of the first byte: 0x78 gives 1 << 15,
  // which is 32768. This runs even when the header was refused.
  result.window = zlib.empty() ? 0 : std::size_t{1} << ((zlib[0] >> 4) + 8);
  result.out = std::move(out.bytes);
  return result;
}

DecodedPng DecodePng(const std::vector<std::uint8_t>& file) {
  DecodedPng png;
  try {
    static constexpr std::array<std::uint8_t, 8> kSignature{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (file.size() < 8 || !std::equal(kSignature.begin(), kSignature.end(), file.begin())) {
      throw Failure("no PNG signature");
    }
    std::vector<std::uint8_t> zlib;
    std::size_t at = 8;
    bool header = false, ended = false, idatDone = false;
    while (!ended) {
      if (at + 12 > file.size()) throw Failure("chunk runs past the end");
      const std::uint32_t length = PngBig32(&file[at]);
      // Written as a subtraction: at + 12 <= size holds here, so the check cannot wrap.
      if (length > file.size() - at - 12) throw Failure("chunk runs past the end");
      const std::string type(file.begin() + static_cast<std::ptrdiff_t>(at + 4),
                             file.begin() + static_cast<std::ptrdiff_t>(at + 8));
      const std::uint8_t* data = &file[at + 8];
      // The CRC covers type and data and is checked for every chunk, ancillary ones included.
      if (PngCrc(&file[at + 4], length + 4) != PngBig32(data + length)) throw Failure("bad CRC in " + type);
      if (!header && type != "IHDR") throw Failure("first chunk is not IHDR");
      if (type == "IHDR") {
        // A second IHDR, or one that is not 13 bytes long, is refused.
        if (header || length != 13) throw Failure("bad IHDR");
        header = true;
        png.width = PngBig32(data);
        png.height = PngBig32(data + 4);
        // Only bit depth 8, colour type 0 and compression, filter and interlace methods 0 are
        // accepted.
        if (png.width == 0 || png.height == 0 || data[8] != 8 || data[9] != 0 || data[10] != 0 || data[11] != 0 ||
            data[12] != 0) {
          throw Failure("not an 8-bit gray picture");
        }
      } else if (type == "IDAT") {
        // IDAT chunks must be consecutive: idatDone is set by the first other chunk that follows
        // an IDAT.
        if (idatDone) throw Failure("IDAT chunks not in one sequence");
        zlib.insert(zlib.end(), data, data + length);
        png.idatSizes.push_back(length);
      } else if (type == "IEND") {
        if (length != 0) throw Failure("IEND with data");
        ended = true;
      } else if ((type[0] & 0x20) == 0) {
        throw Failure("unknown critical chunk " + type);
      }
      if (type != "IDAT" && !png.idatSizes.empty()) idatDone = true;
      at += 12 + length;
    }
    // Nothing may follow IEND.
    if (at != file.size()) throw Failure("bytes after IEND");
    if (png.idatSizes.empty()) throw Failure("no IDAT");
    Output counts;
    const std::vector<std::uint8_t> raw = InflateOrThrow(zlib, &counts);
    png.literals = counts.literals;
    png.copies = counts.copies;
    png.farCopiesOffThrees = counts.farCopiesOffThrees;
    // Each row is a filter byte followed by one byte per pixel, so a picture 3 pixels wide has
    // rows of 4 bytes.
    const std::size_t stride = std::size_t{png.width} + 1;
    if (raw.size() != stride * png.height) throw Failure("the rows' bytes do not match the size");
    png.pixels.resize(std::size_t{png.width} * png.height);
    std::vector<std::uint8_t> above(png.width, 0);
    for (std::uint32_t y = 0; y < png.height; ++y) {
      const std::uint8_t filter = raw[y * stride];
      png.filters.push_back(filter);
      std::uint8_t* row = &png.pixels[std::size_t{y} * png.width];
      for (std::uint32_t x = 0; x < png.width; ++x) {
        const int a = x > 0 ? row[x - 1] : 0;
        const int b = above[x];
        const int c = x > 0 ? above[x - 1] : 0;
        // A filter byte above 4 is refused here, whereas FilterRow lets such a byte pass through.
        if (filter > 4) throw Failure("bad filter byte");
        const int predictor = FilterPredictor(filter, a, b, c);
        // The predictors use reconstructed pixels of this row and the row above, one byte per
        // pixel, and the addition wraps modulo 256.
        row[x] = static_cast<std::uint8_t>(raw[y * stride + 1 + x] + predictor);
      }
      above.assign(row, row + png.width);
    }
  } catch (const Failure& failure) {
    // Fields filled in before the failure, such as width or idatSizes, are kept alongside the
    // error.
    png.error = failure.what();
  }
  return png;
}

std::uint32_t PngBig32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Computes PNG's and zlib's CRC-32 one bit at a time with the reflected polynomial 0xEDB88320,
// starting from all ones and inverting the result at the end.
std::uint32_t PngCrc(const std::uint8_t* bytes, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
  }
  return ~crc;
}

// These are PNG's predictors: Sub (a, the byte to the left), Up (b, the byte above), Average (the
// floor of (a + b) / 2, so 3 and 4 give 3) and Paeth. Any other type predicts 0.
int FilterPredictor(int type, int a, int b, int c) {
  switch (type) {
    case 1: return a;
    case 2: return b;
    case 3: return (a + b) / 2;
    case 4: {
      const int p = a + b - c;
      const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      // Paeth takes whichever neighbour is nearest to a + b - c, with ties going to a, then b. For
      // a 10, b 20 and c 15, p is 15 and the distances are 5, 5 and 0, so c wins.
      return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
    }
    default: return 0;
  }
}

// Reads the bytes after an 18-byte header as pairs of a count byte and a value, writing count -
// 127 copies of the value: a count of 0x83 gives four copies. A lone last byte is ignored.
std::vector<std::uint8_t> TgaPixels(const std::vector<std::uint8_t>& file) {
  std::vector<std::uint8_t> pixels;
  for (std::size_t at = 18; at + 1 < file.size(); at += 2) pixels.insert(pixels.end(), file[at] - 127u, file[at + 1]);
  return pixels;
}

}  // namespace quarvel_test
