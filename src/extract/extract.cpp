#include "extract/extract.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>

#include "extract/byte_reader.h"
#include "extract/png_reader.h"
#include "image/graph_image.h"
#include "image/png_format.h"
#include "numbers/value_printer.h"
#include "output/messages.h"
#include "output/output_file.h"
#include "platform/platform.h"

namespace quarvel {

namespace {

enum class Decode { kOk, kReadError, kFormatError };

// Reads the doubles of the value stream from run-length packets, one packet
// carrying over from one double to the next and from one series to the next.
// A packet gives its bit to all the pixels of its run at once. Nothing
// beyond the last pixel asked for is read.
class PacketReader {
 public:
  explicit PacketReader(ByteReader* bytes) : bytes_(bytes) {}

  Decode NextDouble(double* value) {
    // The double's bits are gathered as the places where a packet brings a
    // bit other than the pixel before (one shift a packet), and turned into
    // the bits at the end. What is left of the packet before comes first.
    const unsigned start = bit_;
    Filling filling{0, bit_, left_ < 64 ? left_ : 64};
    left_ -= filling.filled;
    if (filling.filled < 64) {
      // 64 pixels take at most 64 packets: with their bytes at hand, no
      // packet needs a look at the buffer's end.
      const Decode result = bytes_->end() - bytes_->cursor() >= 2 * 64 ? FillFromBuffer(&filling)
                                                                       : FillByteByByte(&filling);
      if (result != Decode::kOk) return result;
      // The rest of the last packet waits for the next double.
      bit_ = filling.before;
      left_ = filling.filled - 64;
    }
    // Each bit is the first one's, flipped by every change up to it.
    std::uint64_t bits = filling.changes;
    for (unsigned shift = 1; shift < 64; shift *= 2) bits ^= bits << shift;
    if (start != 0) bits = ~bits;
    *value = DoubleFromPixelOrderBits(bits);
    return Decode::kOk;
  }

 private:
  // One double's packets so far. The loops keep it in a local of their own:
  // the bytes they read could alias members, and the compiler would store
  // and reload those for every packet.
  struct Filling {
    std::uint64_t changes;
    unsigned before;  // the bit of the packet before
    unsigned filled;  // pixels of the double covered

    // A packet that begins at pixel `filled`; true when it completes the
    // double.
    bool Take(unsigned run, unsigned bit) {
      changes |= static_cast<std::uint64_t>(bit ^ before) << filled;
      before = bit;
      filled += run;
      return filled >= 64;
    }
  };

  enum class Step { kMore, kEnded, kBad };

  // One packet read in place.
  static Step TakeAt(const std::uint8_t*& next, Filling& filling) {
    const int packet = next[0];
    const int bit = BitOfShade(next[1]);
    next += 2;
    // A packet byte below 128 is a raw packet; a bit below 0, no shade.
    if (((packet - 128) | bit) < 0) [[unlikely]] {
      return Step::kBad;
    }
    return filling.Take(RunOfPacketByte(static_cast<std::uint8_t>(packet)), static_cast<unsigned>(bit)) ? Step::kEnded
                                                                                                      : Step::kMore;
  }

  // The usual way. Two packets a turn: the bit of the packet before then
  // lives in two registers by turns instead of being copied for every packet
  // (docs/performance.md has the measurements).
  Decode FillFromBuffer(Filling* state) {
    Filling filling = *state;
    const std::uint8_t* next = bytes_->cursor();
    Step step;
    do {
      step = TakeAt(next, filling);
      if (step == Step::kMore) step = TakeAt(next, filling);
    } while (step == Step::kMore);
    if (step == Step::kBad) return Decode::kFormatError;
    *state = filling;
    bytes_->MoveTo(next);
    return Decode::kOk;
  }

  // Near the end of what was read: which of a packet's two bytes fails to
  // come decides the message.
  Decode FillByteByByte(Filling* state) {
    Filling filling = *state;
    for (;;) {
      const int packet = bytes_->Next();
      if (packet < 0) return Decode::kReadError;
      if (!IsRunPacketByte(static_cast<std::uint8_t>(packet))) return Decode::kFormatError;
      const int pixel = bytes_->Next();
      if (pixel < 0) return Decode::kReadError;
      const int bit = BitOfShade(static_cast<std::uint8_t>(pixel));
      if (bit < 0) return Decode::kFormatError;
      if (filling.Take(RunOfPacketByte(static_cast<std::uint8_t>(packet)), static_cast<unsigned>(bit))) {
        *state = filling;
        return Decode::kOk;
      }
    }
  }

  ByteReader* bytes_;
  unsigned bit_ = 0;   // the bit of the current packet's shade
  unsigned left_ = 0;  // pixels of the current packet not yet handed out
};

// The text file, gathered in large blocks: "%lf\n" or "%lf %lf\n" per line.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}

  // False when a block could not be written.
  bool Line(const double* value1, const double* value2) {
    if (sizeof buffer_ - used_ < kLineMax && !Flush()) return false;
    char* next = buffer_ + used_;
    next += FormatFixed6(*value1, next);
    if (value2 != nullptr) {
      *next++ = ' ';
      next += FormatFixed6(*value2, next);
    }
    *next++ = '\n';
    used_ = static_cast<std::size_t>(next - buffer_);
    return true;
  }

  bool Flush() {
    const bool written = WriteAll(fd_, buffer_, used_);
    used_ = 0;
    return written;
  }

 private:
  static constexpr std::size_t kLineMax = 2 * kFixed6MaxLength + 2;

  int fd_;
  std::size_t used_ = 0;
  char buffer_[65536];
};

void PrintFormatError() { Print("\nError: invalid input file format\n\n"); }
void PrintReadError() { Print("\nError: cannot read input file\n\n"); }
void PrintInvalidHeader(const char* path) { Print("\nError: invalid header input file ", path, "\n\n"); }

// The values of a TGA: its packets' bits.
class TgaValues {
 public:
  explicit TgaValues(ByteReader* bytes) : packets_(bytes) {}

  bool Next(double* value) {
    result_ = packets_.NextDouble(value);
    return result_ == Decode::kOk;
  }
  // The TGA's height is not checked: the packets end where the file does.
  bool HoldsStream(int) { return true; }
  // A TGA has no checksums: what was read is judged as it is.
  bool Intact() { return true; }
  bool Finish() { return true; }
  void PrintFailure() {
    if (result_ == Decode::kReadError) {
      PrintReadError();
    } else {
      PrintFormatError();
    }
  }

 private:
  PacketReader packets_;
  Decode result_ = Decode::kOk;
};

// The values of a PNG: its pixels' bits, row after row.
class PngValues {
 public:
  PngValues(ByteReader* bytes, const char* path) : rows_(bytes), path_(path) {}

  bool Open() {
    status_ = rows_.Open();
    return status_ == PngStatus::kOk;
  }
  int width() const { return static_cast<int>(rows_.width()); }

  bool Next(double* value) {
    std::uint64_t bits = 0;
    bool shades = true;
    if (end_ - next_ >= 64) [[likely]] {
      for (unsigned i = 0; i < 64; i += 8) shades &= GatherEight(next_ + i, i, &bits);
      next_ += 64;
    } else {
      // A double that runs on into the next row.
      for (unsigned filled = 0; filled < 64;) {
        if (next_ == end_) {
          status_ = rows_.NextRow(&next_);
          if (status_ != PngStatus::kOk) return false;
          end_ = next_ + rows_.width();
        }
        const auto take = static_cast<unsigned>(std::min<std::ptrdiff_t>(64 - filled, end_ - next_));
        shades &= Gather(next_, take, filled, &bits);
        next_ += take;
        filled += take;
      }
    }
    if (!shades) {
      status_ = rows_.BlameDamage(PngStatus::kBadPixel);
      return false;
    }
    *value = DoubleFromPixelOrderBits(bits);
    return true;
  }

  bool HoldsStream(int stored) {
    if (PictureHoldsStream(static_cast<unsigned>(stored), rows_.width(), rows_.height())) return true;
    if (Intact()) PrintTooSmall();
    return false;
  }

  // Before a fault in the values is reported: whether the chunk they came
  // from is whole, or the damage is what to report (printed here).
  bool Intact() {
    status_ = rows_.BlameDamage(PngStatus::kOk);
    if (status_ == PngStatus::kOk) return true;
    PrintFailure();
    return false;
  }

  // The chunk the values end in is read to its end, for its CRC.
  bool Finish() {
    status_ = rows_.Close();
    return status_ == PngStatus::kOk;
  }

  void PrintFailure() {
    switch (status_) {
      case PngStatus::kOk:
      case PngStatus::kBadPixel:
        PrintFormatError();
        break;
      case PngStatus::kReadError:
        PrintReadError();
        break;
      case PngStatus::kBadHeader:
        PrintInvalidHeader(path_);
        break;
      case PngStatus::kCutShort:
        PrintFault("is cut short");
        break;
      case PngStatus::kNotGray:
        PrintFault("is not 8-bit grayscale");
        break;
      case PngStatus::kInterlaced:
        PrintFault("is interlaced");
        break;
      case PngStatus::kBadChecksum:
        PrintFault("is damaged (bad checksum)");
        break;
      case PngStatus::kBadData:
        PrintFault("is damaged (bad compressed data)");
        break;
      case PngStatus::kBadChunks:
        PrintFault("is damaged (chunks missing or out of order)");
        break;
      case PngStatus::kTooSmall:
        PrintTooSmall();
        break;
      case PngStatus::kNoMemory:
        PrintNoMemory();
        break;
    }
  }

 private:
  // The PNG's own refusals, each naming the file.
  void PrintFault(const char* what) const { Print("\nError: PNG image ", path_, " ", what, "\n\n"); }
  void PrintTooSmall() const { PrintFault("is too small for its stored values"); }

  // Eight pixels at once, as the lanes of a word: the bit each carries into
  // bits from bit first on; false when one of them is no shade.
  static bool GatherEight(const std::uint8_t* pixels, unsigned first, std::uint64_t* bits) {
    constexpr std::uint64_t kLow = 0x0101010101010101;
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7F;
    constexpr std::uint64_t kHigh = 0x8080808080808080;
    std::uint64_t lanes = 0;
    for (unsigned i = 0; i < 8; ++i) lanes |= static_cast<std::uint64_t>(pixels[i]) << (8 * i);
    // The shades are 0 1 127 | 128 254 255; folded onto 0..127 by
    // complementing the upper half they are 0 1 127 | 127 1 0.
    const std::uint64_t upper = (lanes >> 7) & kLow;
    const std::uint64_t folded = lanes ^ (upper * 0xFF);
    // A shade folds to 0, 1 or 127: its bits 1..6 are all clear or it is 127.
    const std::uint64_t notSmall = ((folded & (kLow7 - kLow)) + kLow7) & kHigh;
    const std::uint64_t not127 = ((folded ^ kLow7) + kLow7) & kHigh;
    // A pixel carries a 1 where its lowest bit differs from whether it is
    // 127 or above (1, 128 and 254).
    const std::uint64_t ends7F = (((lanes & kLow7) + kLow) >> 7) & kLow;
    const std::uint64_t carried = (lanes ^ (upper | ends7F)) & kLow;
    // Lane i's bit 8i moves to bit 56 + i; no two lanes' products meet.
    *bits |= ((carried * 0x0102040810204080) >> 56) << first;
    return (notSmall & not127) == 0;
  }

  // The bits of count pixels into bits from bit first on, one at a time;
  // false when one of them is no shade.
  static bool Gather(const std::uint8_t* pixels, unsigned count, unsigned first, std::uint64_t* bits) {
    int foreign = 0;
    std::uint64_t gathered = 0;
    for (unsigned i = 0; i < count; ++i) {
      const int bit = BitOfShade(pixels[i]);
      foreign |= bit;
      gathered |= static_cast<std::uint64_t>(bit & 1) << i;
    }
    *bits |= gathered << first;
    return foreign >= 0;
  }

  PngRows rows_;
  const char* path_;
  PngStatus status_ = PngStatus::kOk;
  // What is left of the current row.
  const std::uint8_t* next_ = nullptr;
  const std::uint8_t* end_ = nullptr;
};

int NoMemory() {
  PrintNoMemory();
  return 1;
}

// Reads the stored values and writes them as text: the same for both
// formats once their values are at hand.
template <class Values>
int ExtractFrom(Values& values, int width, UniqueFd* image, const char* outputPath) {
  const ZeroedArray<double> column1 = AllocateZeroedArray<double>(static_cast<std::size_t>(width));
  if (!column1) return NoMemory();

  double count = 0.0;
  if (!values.Next(&count)) {
    values.PrintFailure();
    return 1;
  }
  const int stored = StoredSeriesOfCount(count);
  if (stored <= 0) {
    if (!values.Intact()) return 1;
    if (stored == 0) {
      Print("\nError: no data stored in image\n\n");
    } else {
      PrintFormatError();
    }
    return 1;
  }
  if (!values.HoldsStream(stored)) return 1;

  ZeroedArray<double> column2;
  if (stored == 2) {
    column2 = AllocateZeroedArray<double>(static_cast<std::size_t>(width));
    if (!column2) return NoMemory();
  }
  for (double* column : {column1.get(), column2.get()}) {
    if (column == nullptr) continue;
    for (int x = 0; x < width; ++x) {
      if (!values.Next(&column[x])) {
        values.PrintFailure();
        return 1;
      }
    }
  }
  if (!values.Finish()) {
    values.PrintFailure();
    return 1;
  }
  image->Reset();

  OutputFile output(outputPath, OutputKind::kText);
  if (!output.Create()) return 1;
  LineWriter lines(output.fd());
  bool written = true;
  for (int x = 0; x < width && written; ++x) {
    written = lines.Line(&column1[x], stored == 2 ? &column2[x] : nullptr);
  }
  if (!written || !lines.Flush()) return output.FailWrite();
  if (!output.Publish()) return 1;

  Print("\nNumber of values: ", DecimalText(width), "\n");
  Print("Number of columns: ", DecimalText(stored), "\n");
  Print("\nFile ", outputPath, " created.\n\n");
  return 0;
}

}  // namespace

int ExtractValues(const char* imagePath, const char* outputPath) {
  UniqueFd image;
  if (!OpenForReading(imagePath, &image)) {
    PrintCannotOpenInput(imagePath);
    return 1;
  }
  ByteReader bytes(image.get());

  // The first bytes tell the format: a PNG by its signature, whatever the
  // file's name; anything else is read as a TGA, whose 18 header bytes are
  // all read before any of them is judged.
  std::uint8_t header[kHeaderSize];
  static_assert(kPngSignature.size() <= kHeaderSize);
  bool complete = true;
  for (unsigned i = 0; i < kHeaderSize; ++i) {
    if (i == kPngSignature.size() && complete && std::equal(kPngSignature.begin(), kPngSignature.end(), header)) {
      PngValues values(&bytes, imagePath);
      if (!values.Open()) {
        values.PrintFailure();
        return 1;
      }
      return ExtractFrom(values, values.width(), &image, outputPath);
    }
    const int byte = bytes.Next();
    if (byte < 0) complete = false;
    header[i] = static_cast<std::uint8_t>(byte);
  }
  const int width = complete ? AcceptHeader(header) : -1;
  if (width < 0) {
    PrintInvalidHeader(imagePath);
    return 1;
  }
  TgaValues values(&bytes);
  return ExtractFrom(values, width, &image, outputPath);
}

}  // namespace quarvel
