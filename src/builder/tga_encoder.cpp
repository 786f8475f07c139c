#include "builder/tga_encoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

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

// Words where the shades alternate and change at many columns (a dense
// picture, as noise) take their packets eight columns at a time, from a
// table of the 256 ways in which a byte of the word's changes can look:
// each change's packet byte, measured from the change before it in the byte
// (the first from the byte's start), each followed by room for its shade;
// how many changes there are; how far the last lies from the byte's end (8
// without one); and whether the distance from the byte's start carries on
// (no change).
struct ByteOfChanges {
  std::array<std::uint8_t, 16> packets;
  std::uint64_t flips;  // all ones for an odd number of changes: the shade after them is the other one
  std::int64_t carries;  // all ones without a change, else 0
  std::uint32_t bytes;   // the bytes of its packets, 2 each
  std::uint32_t tail;
};

constexpr std::array<ByteOfChanges, 256> kByteOfChanges = [] {
  std::array<ByteOfChanges, 256> table{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    ByteOfChanges& entry = table[byte];
    unsigned last = 0;
    unsigned count = 0;
    for (unsigned j = 0; j < 8; ++j) {
      if ((byte >> j & 1) == 0) continue;
      entry.packets[2 * count] = PacketByte(j - last);
      ++count;
      last = j;
    }
    // The first change's distance is completed when the table is used: its
    // packet byte here is 127 + its place in the byte.
    entry.bytes = 2 * count;
    entry.tail = count == 0 ? 8 : 8 - last;
    entry.carries = count == 0 ? -1 : 0;
    entry.flips = count % 2 != 0 ? ~std::uint64_t{0} : 0;
  }
  return table;
}();

// How far past its last packet the dense way may write.
constexpr std::size_t kByteOfChangesOverrun = 16;

std::uint64_t LoadWord(const std::uint8_t* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

void StoreWord(std::uint8_t* bytes, std::uint64_t word) { std::memcpy(bytes, &word, sizeof word); }

// Words whose bytes in memory are {1, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 0, 1, 0,
// 1, 0, 1} and {0, 0, 0, 1, 0, 0, 0, 1}, whatever the machine's byte order:
// the first packet's byte, the shades of four packets, and the second and
// fourth of them.
constexpr bool kLittleEndian = std::endian::native == std::endian::little;
constexpr std::uint64_t kFirstByteUnit = kLittleEndian ? 1 : std::uint64_t{1} << 56;
constexpr std::uint64_t kShadeUnits = kLittleEndian ? 0x0100010001000100 : 0x0001000100010001;
constexpr std::uint64_t kOtherShadeUnits = kLittleEndian ? 0x0100000001000000 : 0x0000000100000001;
// Where the second byte in memory stands in a word: the next packet's shade.
constexpr unsigned kSecondByteShift = kLittleEndian ? 8 : 48;

// A row's set of drawing columns holds one bit a column, 64 columns to a
// word; its summary one bit a word, so that one summary word stands for 64
// words, 4096 columns.
constexpr std::uint32_t kWordColumns = 64;
constexpr std::uint32_t kSummaryColumns = 64 * kWordColumns;

std::uint32_t WordOfColumn(std::uint32_t x) { return x / kWordColumns; }
std::uint64_t BitOfColumn(std::uint32_t x) { return std::uint64_t{1} << (x % kWordColumns); }
std::uint32_t SummaryWordOfColumn(std::uint32_t x) { return x / kSummaryColumns; }
std::uint64_t SummaryBitOfColumn(std::uint32_t x) { return std::uint64_t{1} << (WordOfColumn(x) % 64); }

// The words [64 * j, 64 * j + 64) of a row that lie below `words`, as bits.
std::uint64_t WordsBelow(std::uint32_t j, std::uint32_t words) {
  if (words <= 64 * j) return 0;
  if (words >= 64 * j + 64) return ~std::uint64_t{0};
  return (std::uint64_t{1} << (words - 64 * j)) - 1;
}

// What a word of the row holds, one bit a column: series 1 draws there,
// series 2 draws there and series 1 does not, and the stream bit is 1.
struct WordBits {
  std::uint64_t primary;
  std::uint64_t secondary;
  std::uint64_t stream;
};

// The same of the column before a word, each 0 or 1: all 0 where the words
// before were clear.
struct Carry {
  std::uint64_t primary = 0;
  std::uint64_t secondary = 0;
  std::uint64_t stream = 0;

  bool any() const { return (primary | secondary | stream) != 0; }
  static Carry Last(const WordBits& word) { return {word.primary >> 63, word.secondary >> 63, word.stream >> 63}; }
};

// The columns of a word whose shade differs from the column before.
std::uint64_t ShadeChanges(const WordBits& word, const Carry& before) {
  return (word.primary ^ ((word.primary << 1) | before.primary)) |
         (word.secondary ^ ((word.secondary << 1) | before.secondary)) |
         (word.stream ^ ((word.stream << 1) | before.stream));
}

std::uint8_t ShadeOfColumn(const WordBits& word, int i) {
  return kShadeOfKey[((word.primary >> i) & 1) | ((word.secondary >> i) & 1) << 1 | ((word.stream >> i) & 1) << 2];
}

// Where only one of the three changes, in the word and in the column before
// it (one series without stream bits, or stream bits on the background
// alone), the runs alternate between two shades, and the run before the
// word has one of them: the XOR that turns one into the other. 0 otherwise.
template <bool kStreamBits>
std::uint8_t AlternatingShades(const WordBits& word, const Carry& before) {
  if ((word.secondary | word.stream | before.secondary | before.stream) == 0) {
    return kPrimaryShade ^ kBackgroundShade;
  }
  if ((word.primary | word.stream | before.primary | before.stream) == 0) {
    return kSecondaryShade ^ kBackgroundShade;
  }
  if (kStreamBits && (word.primary | word.secondary | before.primary | before.secondary) == 0) {
    return kBackgroundBitShade ^ kBackgroundShade;
  }
  return 0;
}

}  // namespace

TgaEncoder::TgaEncoder(const GraphPicture& picture)
    : picture_(picture),
      n_(static_cast<std::uint32_t>(picture.width)),
      lastWord_(n_ / 64),
      summaryWords_(lastWord_ / 64 + 1),
      seriesCount_(picture.secondary != nullptr ? 2 : 1),
      stream_(picture.series1, picture.series2, n_) {}

// A row's packets cover the pixels of the run that waited (at most 128) and
// of the row, each at least one; writing them may touch kRunOverrun bytes
// past the last.
std::size_t TgaEncoder::RowRoom() const {
  return 2 * (std::size_t{n_} + kMaxPacketRun) + std::max(kRunOverrun + 2, kByteOfChangesOverrun);
}

bool TgaEncoder::Allocate(const HandOverPlan& plan) {
  plan_ = plan;
  area_ = AllocateZeroedArray<std::uint8_t>(PacketStage::AreaSize(RowRoom(), plan_));
  if (!area_) return false;
  const std::size_t eventsPerSeries = 2 * (static_cast<std::size_t>(picture_.height) + 2 + n_);
  events_ = AllocateZeroedArray<std::uint16_t>(seriesCount_ * eventsPerSeries);
  if (!events_) return false;
  const std::size_t wordsPerSeries = lastWord_ + 1 + summaryWords_;
  bits_ = AllocateZeroedArray<std::uint64_t>(seriesCount_ * wordsPerSeries);
  if (!bits_) return false;
  wordEnds_ = AllocateZeroedArray<WordEnd>(lastWord_ + 1);
  return static_cast<bool>(wordEnds_);
}

void TgaEncoder::MarkChanged(std::uint32_t x) { changed_[SummaryWordOfColumn(x)] |= SummaryBitOfColumn(x); }

std::uint32_t TgaEncoder::FirstChangedWord(std::uint32_t from) const {
  std::uint32_t j = from / 64;
  if (j >= summaryWords_) return lastWord_ + 1;
  std::uint64_t bits = changed_[j] & (~std::uint64_t{0} << (from % 64));
  while (bits == 0) {
    if (++j == summaryWords_) return lastWord_ + 1;
    bits = changed_[j];
  }
  return 64 * j + static_cast<std::uint32_t>(std::countr_zero(bits));
}

void TgaEncoder::Begin(ByteSink* sink) {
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
    SortColumnsByRow(columns, n_, height, true, startAt, starts);
    SortColumnsByRow(columns, n_, height, false, endAt, ends);
    sweep = Sweep{startAt, starts, endAt, ends, bits, bits + lastWord_ + 1};
    bits += lastWord_ + 1 + summaryWords_;
  }
}

void TgaEncoder::Arrive(std::uint32_t y) {
  for (int s = 0; s < seriesCount_; ++s) {
    const Sweep& sweep = sweeps_[s];
    for (std::uint32_t i = sweep.startAt[y - 1]; i < sweep.startAt[y]; ++i) {
      const std::uint32_t x = sweep.starts[i];
      sweep.active[WordOfColumn(x)] |= BitOfColumn(x);
      sweep.summary[SummaryWordOfColumn(x)] |= SummaryBitOfColumn(x);
      MarkChanged(x);
    }
  }
}

void TgaEncoder::Depart(std::uint32_t y) {
  for (int s = 0; s < seriesCount_; ++s) {
    const Sweep& sweep = sweeps_[s];
    for (std::uint32_t i = sweep.endAt[y - 1]; i < sweep.endAt[y]; ++i) {
      const std::uint32_t x = sweep.ends[i];
      std::uint64_t& word = sweep.active[WordOfColumn(x)];
      word &= ~BitOfColumn(x);
      if (word == 0) sweep.summary[SummaryWordOfColumn(x)] &= ~SummaryBitOfColumn(x);
      MarkChanged(x);
    }
  }
}

void TgaEncoder::EncodeRow(std::uint32_t y) {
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
  const bool streamBits = rowStart <= stream_.pixels();
  if (seriesCount_ == 2) {
    streamBits ? EncodeRowOf<true, true>(rowStart) : EncodeRowOf<false, true>(rowStart);
  } else {
    streamBits ? EncodeRowOf<true, false>(rowStart) : EncodeRowOf<false, false>(rowStart);
  }
  changed_.fill(0);
  Depart(y);
}

template <bool kStreamBits, bool kTwoSeries>
void TgaEncoder::EncodeRowOf(std::uint64_t rowStart) {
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

  // The run being gathered: its shade, the column where it began, and where
  // its packets go.
  std::uint8_t* out = stage_->cursor();
  std::uint8_t shade = shade_;
  std::int32_t runStart = 1 - static_cast<std::int32_t>(pending_);
  // The run ends before column x, where the next one begins. Only the first
  // run that a word ends can be longer than 128 pixels: the one that began
  // before the word.
  const auto endLongRun = [&](std::int32_t x) {
    out = PutRun(out, static_cast<std::uint32_t>(x - runStart), shade);
    runStart = x;
  };
  // The word's first change ends the run that began before the word; returns
  // the change's column in the word.
  const auto endRunAtFirstChange = [&](std::uint64_t& changes, std::int32_t base) {
    const int first = std::countr_zero(changes);
    changes &= changes - 1;
    endLongRun(base + first);
    return first;
  };
  // What follows, from word w on, is clear and carries no stream bits: the
  // background, unless the run before it already is.
  const auto closeClearStretch = [&](std::uint32_t w) {
    endLongRun(static_cast<std::int32_t>(64 * w));
    shade = kBackgroundShade;
  };
  // The column before the next word: series 1, series 2 (not under series 1)
  // and the stream bit, each 0 or 1.
  Carry carry;
  std::uint32_t next = 0;   // the word after the last one visited
  // The words of the row where the shades alternate, and the bytes of the
  // packets after their first change.
  std::uint32_t alternatingWords = 0;
  std::size_t alternatingBytes = 0;
  std::uint32_t mixedWords = 0;
  // Copying from the row before, where neither row has stream bits: once the
  // run open after a visited word that did not change is the one the row
  // before had there, the words that follow up to the next changed one give
  // the row before's packets, which are copied in one piece.
  std::uint8_t* const rowBegin = out;
  const bool copying = !kStreamBits && rowBefore_ != nullptr;
  WordEnd* const ends = wordEnds_.get();
  bool synced = false;             // after the last visited word, as in the row before
  std::uint32_t syncedFrom = 0;    // there, the end of the row before's packets
  std::uint32_t nextChanged = 0;   // the first changed word after the last visited one
  std::uint32_t copiedWords = 0;
  if constexpr (!kStreamBits) nextChanged = FirstChangedWord(0);
  // What word w holds, without the stream.
  const auto plainBits = [&](std::uint32_t w) {
    return WordBits{primary[w], kTwoSeries ? secondary[w] & ~primary[w] : 0, 0};
  };
  // The words of the row to visit, 64 at a time.
  const auto visitedWords = [&](std::uint32_t j) {
    std::uint64_t visit = sweeps_[0].summary[j] | WordsBelow(j, streamWords);
    if constexpr (kTwoSeries) visit |= sweeps_[1].summary[j];
    return visit;
  };
  for (std::uint32_t j = 0; j < summaryWords_; ++j) {
    std::uint64_t visit = visitedWords(j);
    while (visit != 0) {
      const std::uint32_t w = 64 * j + static_cast<std::uint32_t>(std::countr_zero(visit));
      visit &= visit - 1;
      if constexpr (!kStreamBits) {
        if (synced && w < nextChanged) {
          // From w on, every visited word before the next changed one is as
          // in the row before: their packets are copied in one piece, and
          // the run open after the last of them is the row before's. Their
          // ends move by as much as the copy.
          const std::uint32_t shift = static_cast<std::uint32_t>(out - rowBegin) - syncedFrom;
          std::uint32_t last = w;
          ends[w].end += shift;
          ++copiedWords;
          for (;;) {
            std::uint64_t copied = visit & WordsBelow(j, nextChanged);
            visit &= ~copied;
            for (; copied != 0; copied &= copied - 1) {
              last = 64 * j + static_cast<std::uint32_t>(std::countr_zero(copied));
              ends[last].end += shift;
              ++copiedWords;
            }
            // On into the next 64 words unless the next changed word lies
            // among these (then what is left of `visit` is it and after), as
            // the word past the last one does among the last 64.
            if (nextChanged <= 64 * (j + 1)) break;
            visit = visitedWords(++j);
          }
          const std::uint32_t size = ends[last].end - shift - syncedFrom;
          std::memcpy(out, rowBefore_ + syncedFrom, size);
          out += size;
          runStart = ends[last].runStart;
          shade = ends[last].shade;
          carry = Carry::Last(plainBits(last));
          next = last + 1;
          continue;
        }
      }
      if (w != next) {
        // The words between were clear and hold no stream bits.
        if (carry.any()) closeClearStretch(next);
        carry = Carry{};
      }
      WordBits word = plainBits(w);
      if (kStreamBits && w < streamWords) word.stream = stream_.Window(rowStart + 64 * w);
      if (w == 0) {
        word.primary |= lastPrimary_;
        word.secondary |= lastSecondary_;
      }
      std::uint64_t changes = ShadeChanges(word, carry);
      if (w == 0) changes &= ~std::uint64_t{1};
      if (w == lastWord_) changes &= lastMask;
      // Where only one of the three changes, in the word and in the column
      // before it (one series without stream bits, or stream bits on the
      // background alone), the runs alternate between two shades, and the
      // run before the word has one of them.
      const std::uint8_t toggle = AlternatingShades<kStreamBits>(word, carry);
      carry = Carry::Last(word);
      next = w + 1;
      const auto base = static_cast<std::int32_t>(64 * w);
      if (toggle != 0) {
        if (changes != 0) {
          endRunAtFirstChange(changes, base);
          shade ^= toggle;
        }
        ++alternatingWords;
        const std::uint8_t* const wordStart = out;
        if (dense_) {
          // Eight columns at a time; `gap` is the distance from the last
          // change to the byte's start (at first, negative: the first
          // change lies in or after byte 0). The shades of four packets,
          // alternating, in one word.
          std::int64_t gap = base - runStart;
          std::uint64_t shades = shade * kShadeUnits ^ toggle * kOtherShadeUnits;
          const std::uint64_t flip = toggle * kShadeUnits;
          for (unsigned k = 0; k < 8; ++k) {
            const ByteOfChanges& byte = kByteOfChanges[(changes >> (8 * k)) & 0xFF];
            StoreWord(out, (LoadWord(byte.packets.data()) + static_cast<std::uint64_t>(gap) * kFirstByteUnit) | shades);
            StoreWord(out + 8, LoadWord(byte.packets.data() + 8) | shades);
            out += byte.bytes;
            shades ^= flip & byte.flips;
            gap = byte.tail + (gap & byte.carries);
          }
          shade = static_cast<std::uint8_t>(shades >> kSecondByteShift);
          runStart = base + 64 - static_cast<std::int32_t>(gap);
        } else {
          // The rest, in the word's own column numbers: each packet byte is
          // the change's column plus 127 less the one before (kept as
          // `bias`), the fewest steps per packet for sparse pictures.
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
        }
        alternatingBytes += static_cast<std::size_t>(out - wordStart);
      } else {
        ++mixedWords;
        if (changes != 0) shade = ShadeOfColumn(word, endRunAtFirstChange(changes, base));
        while (changes != 0) {
          const int i = std::countr_zero(changes);
          changes &= changes - 1;
          out = PutShortRun(out, static_cast<std::uint32_t>(base + i - runStart), shade);
          runStart = base + i;
          shade = ShadeOfColumn(word, i);
        }
      }
      if constexpr (!kStreamBits) {
        // What follows is as in the row before when this word did not change
        // (so the row before visited it, and its last column, which gives the
        // shade, is the same) and the run open after it began in the same
        // column. Word 0, whose first column is the last of the row above,
        // counts as unchanged: that column reaches past the word only in the
        // run's beginning.
        WordEnd& end = ends[w];
        const bool changed = ((changed_[w / 64] >> (w % 64)) & 1) != 0;
        synced = copying && !changed && end.runStart == runStart;
        syncedFrom = end.end;
        end = WordEnd{static_cast<std::uint32_t>(out - rowBegin), runStart, shade};
        if (nextChanged <= w) nextChanged = FirstChangedWord(w + 1);
      }
    }
  }
  // The rest of the row is clear.
  if (next <= lastWord_ && carry.any()) closeClearStretch(next);
  // The run at the row's end goes on into the next row; all but its last
  // 1 to 128 pixels can be written now.
  std::uint32_t pending = n_ + 1 - static_cast<std::uint32_t>(runStart);
  if (pending > kMaxPacketRun) {
    const std::uint32_t full = (pending - 1) / kMaxPacketRun;
    out = PutFullPackets(out, full, shade);
    pending -= full * kMaxPacketRun;
  }
  counts_.alternating += alternatingWords;
  if (dense_) counts_.dense += alternatingWords;
  counts_.mixed += mixedWords;
  counts_.copied += copiedWords;
  // Rows of one picture are alike: the next one takes the dense way where
  // this one's alternating words averaged eight packets or more after their
  // first change.
  dense_ = alternatingBytes >= 2 * 8 * std::size_t{alternatingWords} && alternatingWords != 0;
  pending_ = pending;
  shade_ = shade;
  lastPrimary_ = (primary[lastWord_] >> (n_ % 64)) & 1;
  lastSecondary_ = kTwoSeries ? (secondary[lastWord_] >> (n_ % 64)) & 1 & ~lastPrimary_ : 0;
  stage_->EndRow(out);
  // After a failed hand-over every row is written over the one before.
  rowBefore_ = !kStreamBits && !stage_->failed() ? rowBegin : nullptr;
}

bool TgaEncoder::Finish() {
  if (stage_->failed()) return false;
  return stage_->Finish(PutRun(stage_->cursor(), pending_, shade_));
}

}  // namespace quarvel
