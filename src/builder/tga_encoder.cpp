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

// A row's set of drawing columns (column_rows.h) has a summary of one bit a
// word, so that one summary word stands for 64 words, 4096 columns.
constexpr std::uint32_t kSummaryColumns = 64 * kWordColumns;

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

// Where a visited word's packets ended in its row, and the run that was
// open there: its first column and its shade.
struct TgaEncoder::WordEnd {
  std::uint32_t end;
  std::int32_t runStart;
  std::uint8_t shade;
};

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
  events_ = AllocateZeroedArray<std::uint16_t>(seriesCount_ * ColumnEventsSize(n_, picture_.height));
  if (!events_) return false;
  const std::size_t wordsPerSeries = lastWord_ + 1 + summaryWords_;
  bits_ = AllocateZeroedArray<std::uint64_t>(seriesCount_ * wordsPerSeries);
  if (!bits_) return false;
  above_.wordEnds = AllocateZeroedArray<WordEnd>(lastWord_ + 1);
  return static_cast<bool>(above_.wordEnds);
}

void TgaEncoder::MarkChanged(std::uint32_t x) { above_.changed[SummaryWordOfColumn(x)] |= SummaryBitOfColumn(x); }

std::uint32_t TgaEncoder::FirstChangedWord(std::uint32_t from) const {
  std::uint32_t j = from / 64;
  if (j >= summaryWords_) return lastWord_ + 1;
  std::uint64_t bits = above_.changed[j] & (~std::uint64_t{0} << (from % 64));
  while (bits == 0) {
    if (++j == summaryWords_) return lastWord_ + 1;
    bits = above_.changed[j];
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
    sweep = Sweep{SortColumnEvents(columns, n_, height, events), bits, bits + lastWord_ + 1};
    events += ColumnEventsSize(n_, height);
    bits += lastWord_ + 1 + summaryWords_;
  }
}

void TgaEncoder::Arrive(std::uint32_t y) {
  for (int s = 0; s < seriesCount_; ++s) {
    const Sweep& sweep = sweeps_[s];
    JoinArrivals(sweep.events, y, sweep.active, [&](std::uint32_t x) {
      sweep.summary[SummaryWordOfColumn(x)] |= SummaryBitOfColumn(x);
      MarkChanged(x);
    });
  }
}

void TgaEncoder::Depart(std::uint32_t y) {
  for (int s = 0; s < seriesCount_; ++s) {
    const Sweep& sweep = sweeps_[s];
    LeaveDepartures(sweep.events, y, sweep.active, [&](std::uint32_t x, bool empty) {
      if (empty) sweep.summary[SummaryWordOfColumn(x)] &= ~SummaryBitOfColumn(x);
      MarkChanged(x);
    });
  }
}

// One row's pass, after Arrive, with or without bits of the value stream in
// the row and with one series or two. It visits the row's words left to
// right and, for each, either copies the packets of a stretch of unchanged
// words from the row above or encodes the word one of three ways (dense,
// sparse, mixed); then it closes the row.
//
// Word w holds columns 64w .. 64w + 63; bit 0 of word 0, where column 0
// would be, stands for the pixel before column 1 (the last one of the row
// above), so word 0 is always visited, and so is every word that carries
// bits of the value stream. The words not visited are clear and carry no
// stream bits.
//
// Rows of one picture are alike: where a stretch of words is the same as in
// the row above, and so is the run that reaches it, its packets are too. The
// row above's packets stay in the stage while the row is written; for a row
// outside the value stream the pass keeps where each word's packets ended,
// and Arrive and Depart mark the words that changed since.
//
// The pass is a local of Encode, and its steps are defined in the class, so
// inline, for the compiler to fold them all into Encode: then it keeps the
// pass's state in registers, as it would a function's locals. An object
// whose address escaped would be read again after every packet byte
// written, as a byte store may change any object.
template <bool kStreamBits, bool kTwoSeries>
class TgaEncoder::RowPass {
 public:
  static void Encode(TgaEncoder& encoder, std::uint64_t rowStart) {
    RowPass pass(encoder, rowStart);
    for (std::uint32_t j = 0; j < encoder.summaryWords_; ++j) {
      std::uint64_t visit = pass.VisitedWords(j);
      while (visit != 0) {
        const std::uint32_t w = 64 * j + static_cast<std::uint32_t>(std::countr_zero(visit));
        visit &= visit - 1;
        if constexpr (!kStreamBits) {
          if (pass.synced_ && w < pass.nextChanged_) {
            pass.CopyFromRowAbove(w, j, visit);
            continue;
          }
        }
        pass.EncodeWord(w);
        if constexpr (!kStreamBits) pass.NoteWordEnd(w);
      }
    }
    pass.CloseRow();
  }

 private:
  RowPass(TgaEncoder& encoder, std::uint64_t rowStart)
      : encoder_(encoder),
        primary_(encoder.sweeps_[0].active),
        secondary_(encoder.sweeps_[1].active),
        rowStart_(rowStart),
        out_(encoder.stage_->cursor()),
        shade_(encoder.above_.shade),
        runStart_(1 - static_cast<std::int32_t>(encoder.above_.pending)),
        rowBegin_(out_),
        copying_(!kStreamBits && encoder.above_.packets != nullptr),
        ends_(encoder.above_.wordEnds.get()) {
    const std::uint64_t streamPixels = encoder.stream_.pixels();
    if (kStreamBits && streamPixels >= rowStart) {
      streamWords_ =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(encoder.lastWord_, (streamPixels - rowStart) / 64)) + 1;
    }
    if constexpr (!kStreamBits) nextChanged_ = encoder.FirstChangedWord(0);
  }

  // From w on, every visited word before the next changed one is as in the
  // row above: their packets are copied in one piece, and the run open after
  // the last of them is the row above's. Their ends move by as much as the
  // copy. The visit goes on past them: j and visit are Encode's.
  void CopyFromRowAbove(std::uint32_t w, std::uint32_t& j, std::uint64_t& visit) {
    const std::uint32_t shift = static_cast<std::uint32_t>(out_ - rowBegin_) - syncedFrom_;
    std::uint32_t last = w;
    std::uint32_t count = 1;
    ends_[w].end += shift;
    for (;;) {
      std::uint64_t copied = visit & WordsBelow(j, nextChanged_);
      visit &= ~copied;
      for (; copied != 0; copied &= copied - 1) {
        last = 64 * j + static_cast<std::uint32_t>(std::countr_zero(copied));
        ends_[last].end += shift;
        ++count;
      }
      // On into the next 64 words unless the next changed word lies among
      // these (then what is left of `visit` is it and after), as the word
      // past the last one does among the last 64.
      if (nextChanged_ <= 64 * (j + 1)) break;
      visit = VisitedWords(++j);
    }
    copiedWords_ += count;
    const std::uint32_t size = ends_[last].end - shift - syncedFrom_;
    std::memcpy(out_, encoder_.above_.packets + syncedFrom_, size);
    out_ += size;
    runStart_ = ends_[last].runStart;
    shade_ = ends_[last].shade;
    carry_ = Carry::Last(PlainBits(last));
    next_ = last + 1;
  }

  // A word's packets, from the columns where its shade changes. Where only
  // one of the three changes, in the word and in the column before it (one
  // series without stream bits, or stream bits on the background alone),
  // the runs alternate between two shades, and the run before the word has
  // one of them; otherwise every change looks up its shade.
  void EncodeWord(std::uint32_t w) {
    if (w != next_) {
      // The words between were clear and hold no stream bits.
      if (carry_.any()) CloseClearStretch(next_);
      carry_ = Carry{};
    }
    const WordBits word = BitsOfWord(w);
    std::uint64_t changes = ShadeChanges(word, carry_);
    if (w == 0) changes &= ~std::uint64_t{1};
    if (w == encoder_.lastWord_) changes &= ~std::uint64_t{0} >> (63 - encoder_.n_ % 64);  // columns up to n
    const std::uint8_t toggle = AlternatingShades<kStreamBits>(word, carry_);
    carry_ = Carry::Last(word);
    next_ = w + 1;
    const auto base = static_cast<std::int32_t>(64 * w);
    if (toggle != 0) {
      PutAlternatingWord(changes, base, toggle);
    } else {
      PutMixedWord(word, changes, base);
    }
  }

  // The runs alternate: after the first change, the shade of each packet is
  // the other one of the two; the dense way or the sparse one, as the row
  // above decided.
  void PutAlternatingWord(std::uint64_t changes, std::int32_t base, std::uint8_t toggle) {
    if (changes != 0) {
      EndRunAtFirstChange(changes, base);
      shade_ ^= toggle;
    }
    ++alternatingWords_;
    const std::uint8_t* const wordStart = out_;
    if (encoder_.above_.dense) {
      PutDenseWord(changes, base, toggle);
    } else {
      PutSparseWord(changes, base, toggle);
    }
    alternatingBytes_ += static_cast<std::size_t>(out_ - wordStart);
  }

  // The changes after the first, eight columns at a time from
  // kByteOfChanges; `gap` is the distance from the last change to the
  // byte's start (at first, negative: the first change lies in or after
  // byte 0). The shades of four packets, alternating, in one word.
  void PutDenseWord(std::uint64_t changes, std::int32_t base, std::uint8_t toggle) {
    std::int64_t gap = base - runStart_;
    std::uint64_t shades = shade_ * kShadeUnits ^ toggle * kOtherShadeUnits;
    const std::uint64_t flip = toggle * kShadeUnits;
    std::uint8_t* out = out_;
    for (unsigned k = 0; k < 8; ++k) {
      const ByteOfChanges& byte = kByteOfChanges[(changes >> (8 * k)) & 0xFF];
      StoreWord(out, (LoadWord(byte.packets.data()) + static_cast<std::uint64_t>(gap) * kFirstByteUnit) | shades);
      StoreWord(out + 8, LoadWord(byte.packets.data() + 8) | shades);
      out += byte.bytes;
      shades ^= flip & byte.flips;
      gap = byte.tail + (gap & byte.carries);
    }
    out_ = out;
    shade_ = static_cast<std::uint8_t>(shades >> kSecondByteShift);
    runStart_ = base + 64 - static_cast<std::int32_t>(gap);
  }

  // The changes after the first, one at a time in the word's own column
  // numbers: each packet byte is the change's column plus 127 less the one
  // before (kept as `bias`), the fewest steps per packet for sparse
  // pictures.
  void PutSparseWord(std::uint64_t changes, std::int32_t base, std::uint8_t toggle) {
    auto bias = static_cast<std::uint32_t>(base + static_cast<std::int32_t>(PacketByte(0)) - runStart_);
    std::uint8_t* out = out_;
    std::uint8_t shade = shade_;
    while (changes != 0) {
      const auto i = static_cast<std::uint32_t>(std::countr_zero(changes));
      changes &= changes - 1;
      out[0] = static_cast<std::uint8_t>(i + bias);
      out[1] = shade;
      out += 2;
      bias = PacketByte(0) - i;
      shade ^= toggle;
    }
    out_ = out;
    shade_ = shade;
    runStart_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(base) + PacketByte(0) - bias);
  }

  // Every change looks up its shade.
  void PutMixedWord(WordBits word, std::uint64_t changes, std::int32_t base) {
    ++mixedWords_;
    if (changes != 0) shade_ = ShadeOfColumn(word, EndRunAtFirstChange(changes, base));
    while (changes != 0) {
      const int i = std::countr_zero(changes);
      changes &= changes - 1;
      out_ = PutShortRun(out_, static_cast<std::uint32_t>(base + i - runStart_), shade_);
      runStart_ = base + i;
      shade_ = ShadeOfColumn(word, i);
    }
  }

  // What follows word w is as in the row above when the word did not change
  // (so the row above visited it, and its last column, which gives the
  // shade, is the same) and the run open after it began in the same column.
  // Word 0, whose first column is the last of the row above, counts as
  // unchanged: that column reaches past the word only in the run's
  // beginning.
  void NoteWordEnd(std::uint32_t w) {
    WordEnd& end = ends_[w];
    const bool changed = ((encoder_.above_.changed[w / 64] >> (w % 64)) & 1) != 0;
    synced_ = copying_ && !changed && end.runStart == runStart_;
    syncedFrom_ = end.end;
    end = WordEnd{static_cast<std::uint32_t>(out_ - rowBegin_), runStart_, shade_};
    if (nextChanged_ <= w) nextChanged_ = encoder_.FirstChangedWord(w + 1);
  }

  // The rest of the row is clear. The run at the row's end goes on into the
  // next row; all but its last 1 to 128 pixels are written now. Then what
  // the row leaves for the next one.
  void CloseRow() {
    if (next_ <= encoder_.lastWord_ && carry_.any()) CloseClearStretch(next_);
    std::uint32_t pending = encoder_.n_ + 1 - static_cast<std::uint32_t>(runStart_);
    if (pending > kMaxPacketRun) {
      const std::uint32_t full = (pending - 1) / kMaxPacketRun;
      out_ = PutFullPackets(out_, full, shade_);
      pending -= full * kMaxPacketRun;
    }
    WordCounts& counts = encoder_.counts_;
    counts.alternating += alternatingWords_;
    if (encoder_.above_.dense) counts.dense += alternatingWords_;
    counts.mixed += mixedWords_;
    counts.copied += copiedWords_;
    RowAbove& above = encoder_.above_;
    // Rows of one picture are alike: the next one takes the dense way where
    // this one's alternating words averaged eight packets or more after
    // their first change.
    above.dense = alternatingBytes_ >= 2 * 8 * std::size_t{alternatingWords_} && alternatingWords_ != 0;
    above.pending = pending;
    above.shade = shade_;
    above.lastPrimary = (primary_[encoder_.lastWord_] >> (encoder_.n_ % 64)) & 1;
    above.lastSecondary =
        kTwoSeries ? (secondary_[encoder_.lastWord_] >> (encoder_.n_ % 64)) & 1 & ~above.lastPrimary : 0;
    PacketStage& stage = *encoder_.stage_;
    stage.EndRow(out_);
    // After a failed hand-over every row is written over the one before.
    above.packets = !kStreamBits && !stage.failed() ? rowBegin_ : nullptr;
  }

  // The words of the row to visit, 64 at a time.
  std::uint64_t VisitedWords(std::uint32_t j) const {
    std::uint64_t visit = encoder_.sweeps_[0].summary[j] | WordsBelow(j, streamWords_);
    if constexpr (kTwoSeries) visit |= encoder_.sweeps_[1].summary[j];
    return visit;
  }

  // What word w holds, without the stream.
  WordBits PlainBits(std::uint32_t w) const {
    return WordBits{primary_[w], kTwoSeries ? secondary_[w] & ~primary_[w] : 0, 0};
  }

  // With it, and in word 0 with the pixel before column 1.
  WordBits BitsOfWord(std::uint32_t w) const {
    WordBits word = PlainBits(w);
    if (kStreamBits && w < streamWords_) word.stream = encoder_.stream_.Window(rowStart_ + 64 * w);
    if (w == 0) {
      word.primary |= encoder_.above_.lastPrimary;
      word.secondary |= encoder_.above_.lastSecondary;
    }
    return word;
  }

  // The run ends before column x, where the next one begins. Only the first
  // run that a word ends can be longer than 128 pixels: the one that began
  // before the word.
  void EndLongRun(std::int32_t x) {
    out_ = PutRun(out_, static_cast<std::uint32_t>(x - runStart_), shade_);
    runStart_ = x;
  }

  // The word's first change ends the run that began before the word; returns
  // the change's column in the word.
  int EndRunAtFirstChange(std::uint64_t& changes, std::int32_t base) {
    const int first = std::countr_zero(changes);
    changes &= changes - 1;
    EndLongRun(base + first);
    return first;
  }

  // What follows, from word w on, is clear and carries no stream bits: the
  // background, unless the run before it already is.
  void CloseClearStretch(std::uint32_t w) {
    EndLongRun(static_cast<std::int32_t>(64 * w));
    shade_ = kBackgroundShade;
  }

  TgaEncoder& encoder_;
  const std::uint64_t* const primary_;
  const std::uint64_t* const secondary_;
  const std::uint64_t rowStart_;   // the pixel number of column 1
  std::uint32_t streamWords_ = 1;  // the words that carry stream bits: 0 .. streamWords_ - 1

  // The run being gathered: its shade, the column where it began, and where
  // its packets go.
  std::uint8_t* out_;
  std::uint8_t shade_;
  std::int32_t runStart_;
  // The column before the next word, and the word after the last one
  // visited.
  Carry carry_;
  std::uint32_t next_ = 0;
  // The words of the row where the shades alternate, and the bytes of the
  // packets after their first change; the other words; the copied ones.
  std::uint32_t alternatingWords_ = 0;
  std::size_t alternatingBytes_ = 0;
  std::uint32_t mixedWords_ = 0;
  std::uint32_t copiedWords_ = 0;

  // Copying from the row above, where neither row has stream bits.
  std::uint8_t* const rowBegin_;
  const bool copying_;
  WordEnd* const ends_;
  bool synced_ = false;            // after the last visited word, as in the row above
  std::uint32_t syncedFrom_ = 0;   // there, the end of the row above's packets
  std::uint32_t nextChanged_ = 0;  // the first changed word after the last visited one
};

std::uint32_t TgaEncoder::EncodeRow(std::uint32_t y) {
  Arrive(y);
  const std::uint64_t rowStart = static_cast<std::uint64_t>(y - 1) * n_;  // pixel number of column 1
  if (y == 1) {
    // No pixel comes before the first: column 1 stands in for it.
    above_.lastPrimary = (sweeps_[0].active[0] >> 1) & 1;
    above_.lastSecondary = seriesCount_ == 2 ? (sweeps_[1].active[0] >> 1) & 1 & ~above_.lastPrimary : 0;
    const std::uint64_t bit = stream_.Window(0) & 1;
    above_.shade = kShadeOfKey[above_.lastPrimary | above_.lastSecondary << 1 | bit << 2];
    above_.pending = 0;
  }
  // Most rows lie below the value stream (the pixel before column 1
  // included): they get a pass without it.
  const bool streamBits = rowStart <= stream_.pixels();
  if (seriesCount_ == 2) {
    streamBits ? RowPass<true, true>::Encode(*this, rowStart) : RowPass<false, true>::Encode(*this, rowStart);
  } else {
    streamBits ? RowPass<true, false>::Encode(*this, rowStart) : RowPass<false, false>::Encode(*this, rowStart);
  }
  above_.changed.fill(0);
  Depart(y);
  return y;
}

bool TgaEncoder::Finish() {
  if (stage_->failed()) return false;
  return stage_->Finish(PutRun(stage_->cursor(), above_.pending, above_.shade));
}

}  // namespace quarvel
