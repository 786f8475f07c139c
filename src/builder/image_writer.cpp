#include "builder/image_writer.h"

#include <algorithm>
#include <array>
#include <bit>

#include "numbers/number_text.h"
#include "output/output_file.h"
#include "platform/platform.h"

namespace quarvel {

namespace {

// A pixel's key: bit 0 series 1 draws there, bit 1 series 2 draws there and
// series 1 does not, bit 2 it carries a 1 of the value stream.
constexpr std::array<std::uint8_t, 8> kShadeOfKey = [] {
  std::array<std::uint8_t, 8> shades{};
  for (unsigned key = 0; key < 8; ++key) {
    shades[key] = WithStreamBit(PlainShade((key & 1) != 0, (key & 2) != 0), (key & 4) != 0);
  }
  return shades;
}();

class FileSink : public ByteSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  bool Write(const std::uint8_t* bytes, std::size_t size) override { return WriteAll(fd_, bytes, size); }

 private:
  int fd_;
};

void ShowProgress(std::uint32_t y, int height, int* lastShown) {
  const int percent = static_cast<int>(static_cast<std::uint64_t>(y) * 100 / static_cast<std::uint64_t>(height));
  if (percent <= *lastShown) return;
  // The first line starts after an empty one; 100% gets its own line at the end.
  const std::string_view before = *lastShown < 0 ? "\n" : "";
  *lastShown = percent;
  if (percent != 100) {
    Print(before, "Completed: ", DecimalText(percent, 3), "%\r");
  } else {
    Print(before);
  }
}

// A counting sort of columns 1..n by one of their rows: afterwards row y's
// columns are list[at[y - 1] .. at[y]), in column order. at: height + 2
// zeroed entries; every count fits, as n <= 65535.
void SortColumns(const ColumnRows* columns, std::uint32_t n, int height, bool byTop, std::uint16_t* at,
                 std::uint16_t* list) {
  for (std::uint32_t x = 1; x <= n; ++x) ++at[(byTop ? columns[x].top : columns[x].bottom) + 1];
  for (int y = 1; y <= height + 1; ++y) at[y] = static_cast<std::uint16_t>(at[y] + at[y - 1]);
  for (std::uint32_t x = 1; x <= n; ++x) {
    list[at[byTop ? columns[x].top : columns[x].bottom]++] = static_cast<std::uint16_t>(x);
  }
}

// The words [64 * j, 64 * j + 64) of a row that lie below `words`, as bits.
std::uint64_t WordsBelow(std::uint32_t j, std::uint32_t words) {
  if (words <= 64 * j) return 0;
  if (words >= 64 * j + 64) return ~std::uint64_t{0};
  return (std::uint64_t{1} << (words - 64 * j)) - 1;
}

}  // namespace

ValueStreamBits::ValueStreamBits(const GraphPicture& picture)
    : picture_(picture),
      doubles_(picture.storedSeriesCount == 0
                   ? 0
                   : 1 + std::uint64_t{picture.storedSeriesCount} * static_cast<unsigned>(picture.width)),
      pixels_(64 * doubles_) {}

std::uint64_t ValueStreamBits::Double(std::uint64_t index) const {
  if (index >= doubles_) return 0;
  const auto n = static_cast<std::uint64_t>(picture_.width);
  return PixelOrderBits(index <= n ? picture_.series1[index] : picture_.series2[index - n]);
}

std::uint64_t ValueStreamBits::Window(std::uint64_t p) const {
  if (p == 0) {
    const std::uint64_t first = Double(0);
    return (first << 1) | (first & 1);
  }
  const std::uint64_t index = (p - 1) / 64;
  const unsigned offset = static_cast<unsigned>((p - 1) % 64);
  std::uint64_t bits = Double(index) >> offset;
  if (offset != 0) bits |= Double(index + 1) << (64 - offset);
  return bits;
}

GraphEncoder::GraphEncoder(const GraphPicture& picture)
    : picture_(picture),
      n_(static_cast<std::uint32_t>(picture.width)),
      lastWord_(n_ / 64),
      summaryWords_(lastWord_ / 64 + 1),
      seriesCount_(picture.secondary != nullptr ? 2 : 1),
      stream_(picture) {}

// A row's packets cover the pixels of the run that waited (at most 128) and
// of the row, each at least one; writing them may touch kRunOverrun bytes
// past the last.
std::size_t GraphEncoder::RowRoom() const { return 2 * (std::size_t{n_} + kMaxPacketRun) + kRunOverrun + 2; }

bool GraphEncoder::Allocate(const HandOverPlan& plan) {
  plan_ = plan;
  area_ = AllocateZeroedArray<std::uint8_t>(PacketStage::AreaSize(RowRoom(), plan_));
  if (!area_) return false;
  const std::size_t eventsPerSeries = 2 * (static_cast<std::size_t>(picture_.height) + 2 + n_);
  events_ = AllocateZeroedArray<std::uint16_t>(seriesCount_ * eventsPerSeries);
  if (!events_) return false;
  const std::size_t wordsPerSeries = lastWord_ + 1 + summaryWords_;
  bits_ = AllocateZeroedArray<std::uint64_t>(seriesCount_ * wordsPerSeries);
  return static_cast<bool>(bits_);
}

void GraphEncoder::Begin(ByteSink* sink) {
  const int height = picture_.height;
  stage_.emplace(area_.get(), RowRoom(), sink, n_, static_cast<unsigned>(height), plan_);
  std::uint16_t* events = events_.get();
  std::uint64_t* bits = bits_.get();
  for (int s = 0; s < seriesCount_; ++s) {
    const ColumnRows* columns = s == 0 ? picture_.primary : picture_.secondary;
    Sweep& sweep = sweeps_[s];
    std::uint16_t* startAt = events;
    std::uint16_t* endAt = startAt + height + 2;
    std::uint16_t* starts = endAt + height + 2;
    std::uint16_t* ends = starts + n_;
    events = ends + n_;
    SortColumns(columns, n_, height, true, startAt, starts);
    SortColumns(columns, n_, height, false, endAt, ends);
    sweep = Sweep{startAt, starts, endAt, ends, bits, bits + lastWord_ + 1};
    bits += lastWord_ + 1 + summaryWords_;
  }
}

void GraphEncoder::Arrive(std::uint32_t y) {
  for (int s = 0; s < seriesCount_; ++s) {
    const Sweep& sweep = sweeps_[s];
    for (std::uint32_t i = sweep.startAt[y - 1]; i < sweep.startAt[y]; ++i) {
      const std::uint32_t x = sweep.starts[i];
      sweep.active[x / 64] |= std::uint64_t{1} << (x % 64);
      sweep.summary[x / 4096] |= std::uint64_t{1} << (x / 64 % 64);
    }
  }
}

void GraphEncoder::Depart(std::uint32_t y) {
  for (int s = 0; s < seriesCount_; ++s) {
    const Sweep& sweep = sweeps_[s];
    for (std::uint32_t i = sweep.endAt[y - 1]; i < sweep.endAt[y]; ++i) {
      const std::uint32_t x = sweep.ends[i];
      std::uint64_t& word = sweep.active[x / 64];
      word &= ~(std::uint64_t{1} << (x % 64));
      if (word == 0) sweep.summary[x / 4096] &= ~(std::uint64_t{1} << (x / 64 % 64));
    }
  }
}

void GraphEncoder::EncodeRow(std::uint32_t y) {
  Arrive(y);
  const std::uint64_t rowStart = static_cast<std::uint64_t>(y - 1) * n_;  // pixel number of column 1
  if (y == 1) {
    // No pixel comes before the first: column 1 stands in for it.
    lastPrimary_ = (sweeps_[0].active[0] >> 1) & 1;
    lastSecondary_ = seriesCount_ == 2 ? (sweeps_[1].active[0] >> 1) & 1 & ~lastPrimary_ : 0;
    const std::uint64_t bit = stream_.Window(0) & 1;
    shade_ = kShadeOfKey[lastPrimary_ | lastSecondary_ << 1 | bit << 2];
    pending_ = 0;
  }
  // Most rows lie below the value stream (the pixel before column 1
  // included): they get a version without it.
  const bool streamBits = stream_.pixels() != 0 && rowStart <= stream_.pixels();
  if (seriesCount_ == 2) {
    streamBits ? EncodeRowOf<true, true>(rowStart) : EncodeRowOf<false, true>(rowStart);
  } else {
    streamBits ? EncodeRowOf<true, false>(rowStart) : EncodeRowOf<false, false>(rowStart);
  }
  Depart(y);
}

template <bool kStreamBits, bool kTwoSeries>
void GraphEncoder::EncodeRowOf(std::uint64_t rowStart) {
  const std::uint64_t* const primary = sweeps_[0].active;
  const std::uint64_t* const secondary = sweeps_[1].active;
  // Word w holds columns 64w .. 64w + 63; bit 0 of word 0, where column 0
  // would be, stands for the pixel before column 1 (the last one of the row
  // above), so word 0 is always visited, and so is every word that carries
  // bits of the value stream.
  std::uint32_t streamWords = 1;
  if (kStreamBits && stream_.pixels() >= rowStart) {
    streamWords = static_cast<std::uint32_t>(std::min<std::uint64_t>(lastWord_, (stream_.pixels() - rowStart) / 64)) + 1;
  }
  const std::uint64_t lastMask = ~std::uint64_t{0} >> (63 - n_ % 64);  // columns up to n in the last word

  std::uint8_t* out = stage_->cursor();
  std::uint8_t shade = shade_;
  std::int32_t runStart = 1 - static_cast<std::int32_t>(pending_);  // column where the run being gathered began
  // The column before the next word: series 1, series 2 (not under series 1)
  // and the stream bit, each 0 or 1.
  std::uint64_t carryP = 0;
  std::uint64_t carryS = 0;
  std::uint64_t carryB = 0;
  std::uint32_t next = 0;   // the word after the last one visited
  for (std::uint32_t j = 0; j < summaryWords_; ++j) {
    std::uint64_t visit = sweeps_[0].summary[j] | WordsBelow(j, streamWords);
    if constexpr (kTwoSeries) visit |= sweeps_[1].summary[j];
    while (visit != 0) {
      const std::uint32_t w = 64 * j + static_cast<std::uint32_t>(std::countr_zero(visit));
      visit &= visit - 1;
      if (w != next) {
        // The words between were clear and hold no stream bits.
        if ((carryP | carryS | carryB) != 0) {
          const auto x = static_cast<std::int32_t>(64 * next);
          out = PutRun(out, static_cast<std::uint32_t>(x - runStart), shade);
          runStart = x;
          shade = kBackgroundShade;
        }
        carryP = carryS = carryB = 0;
      }
      std::uint64_t p = primary[w];
      std::uint64_t s = kTwoSeries ? secondary[w] & ~p : 0;
      std::uint64_t b = 0;
      if (kStreamBits && w < streamWords) b = stream_.Window(rowStart + 64 * w);
      if (w == 0) {
        p |= lastPrimary_;
        s |= lastSecondary_;
      }
      std::uint64_t changes = (p ^ ((p << 1) | carryP)) | (s ^ ((s << 1) | carryS)) | (b ^ ((b << 1) | carryB));
      if (w == 0) changes &= ~std::uint64_t{1};
      if (w == lastWord_) changes &= lastMask;
      // Where only one of the three changes, in the word and in the column
      // before it (one series without stream bits, or stream bits on the
      // background alone), the runs alternate between two shades, and the
      // run before the word has one of them.
      std::uint8_t toggle = 0;
      if ((s | b | carryS | carryB) == 0) {
        toggle = kPrimaryShade ^ kBackgroundShade;
      } else if ((p | b | carryP | carryB) == 0) {
        toggle = kSecondaryShade ^ kBackgroundShade;
      } else if (kStreamBits && (p | s | carryP | carryS) == 0) {
        toggle = kBackgroundBitShade ^ kBackgroundShade;
      }
      carryP = p >> 63;
      carryS = s >> 63;
      carryB = b >> 63;
      next = w + 1;
      const auto base = static_cast<std::int32_t>(64 * w);
      if (toggle != 0) {
        // Only the run before the word's first change can be longer than it.
        if (changes != 0) {
          const int i = std::countr_zero(changes);
          changes &= changes - 1;
          out = PutRun(out, static_cast<std::uint32_t>(base + i - runStart), shade);
          runStart = base + i;
          shade ^= toggle;
        }
        // The rest, in the word's own column numbers: each packet byte is
        // the change's column plus 127 less the one before (kept as `bias`),
        // the fewest steps per packet for the densest pictures.
        auto bias = static_cast<std::uint32_t>(base + static_cast<std::int32_t>(PacketByte(0)) - runStart);
        while (changes != 0) {
          const auto i = static_cast<std::uint32_t>(std::countr_zero(changes));
          changes &= changes - 1;
          out[0] = static_cast<std::uint8_t>(i + bias);
          out[1] = shade;
          out += 2;
          bias = PacketByte(0) - i;
          shade ^= toggle;
        }
        runStart = static_cast<std::int32_t>(static_cast<std::uint32_t>(base) + PacketByte(0) - bias);
        continue;
      }
      // As above, only the run before the word's first change can be long.
      if (changes != 0) {
        const int i = std::countr_zero(changes);
        changes &= changes - 1;
        out = PutRun(out, static_cast<std::uint32_t>(base + i - runStart), shade);
        runStart = base + i;
        shade = kShadeOfKey[((p >> i) & 1) | ((s >> i) & 1) << 1 | ((b >> i) & 1) << 2];
      }
      while (changes != 0) {
        const int i = std::countr_zero(changes);
        changes &= changes - 1;
        out = PutShortRun(out, static_cast<std::uint32_t>(base + i - runStart), shade);
        runStart = base + i;
        shade = kShadeOfKey[((p >> i) & 1) | ((s >> i) & 1) << 1 | ((b >> i) & 1) << 2];
      }
    }
  }
  if (next <= lastWord_ && (carryP | carryS | carryB) != 0) {
    // The rest of the row is clear.
    const auto x = static_cast<std::int32_t>(64 * next);
    out = PutRun(out, static_cast<std::uint32_t>(x - runStart), shade);
    runStart = x;
    shade = kBackgroundShade;
  }
  // The run at the row's end goes on into the next row; all but its last
  // 1 to 128 pixels can be written now.
  std::uint32_t pending = n_ + 1 - static_cast<std::uint32_t>(runStart);
  if (pending > kMaxPacketRun) {
    const std::uint32_t full = (pending - 1) / kMaxPacketRun;
    out = PutFullPackets(out, full, shade);
    pending -= full * kMaxPacketRun;
  }
  pending_ = pending;
  shade_ = shade;
  lastPrimary_ = (primary[lastWord_] >> (n_ % 64)) & 1;
  lastSecondary_ = kTwoSeries ? (secondary[lastWord_] >> (n_ % 64)) & 1 & ~lastPrimary_ : 0;
  stage_->EndRow(out);
}

bool GraphEncoder::Finish() {
  if (stage_->failed()) return false;
  return stage_->Finish(PutRun(stage_->cursor(), pending_, shade_));
}

int WriteGraphImage(const char* outputPath, const GraphPicture& picture) {
  GraphEncoder encoder(picture);
  if (!encoder.Allocate(kImagePlan)) {
    Print("\nError: cannot allocate enough memory\n\n");
    return 1;
  }
  OutputFile image(outputPath, OutputKind::kImage);
  if (!image.Create()) return 1;

  FileSink file(image.fd());
  // Declared after the image and the encoder's area, so that on every way
  // out its thread has ended before they go.
  OverlappedSink overlapped(&file, kImagePlan.slots - 1, kInlineBeforeThread, UsableProcessorCount);
  encoder.Begin(&overlapped);
  // The output thread may still be writing into the file: it is joined
  // before the file goes (packets still staged are dropped with it).
  const auto failWrite = [&] {
    overlapped.Stop();
    return image.FailWrite();
  };
  int lastShown = -1;
  for (std::uint32_t y = 1; y <= static_cast<std::uint32_t>(picture.height); ++y) {
    if (BreakRequested) {
      // A second break must not cut the clean-up short.
      IgnoreBreakEvents();
      overlapped.Stop();
      Print("\n");
      image.Discard();
      return 0;
    }
    encoder.EncodeRow(y);
    if (encoder.failed()) return failWrite();
    ShowProgress(y, picture.height, &lastShown);
  }
  if (!encoder.Finish()) return failWrite();
  overlapped.Stop();
  Print("Completed: 100%\n");
  if (!image.Publish()) return 1;
  Print("\nFile ", outputPath, " created.\n\n");
  return 0;
}

}  // namespace quarvel
