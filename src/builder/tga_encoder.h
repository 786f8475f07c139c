// The TGA's row encoder: the picture's rows as run-length packets.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "builder/column_rows.h"
#include "builder/graph_picture.h"
#include "builder/packet_writer.h"
#include "image/graph_image.h"
#include "platform/platform.h"

namespace quarvel {

// Turns the picture into packets, sweeping its rows top to bottom. Each series
// keeps the set of its columns that draw in the current row, one bit per
// column: a column joins at its top row and leaves after its bottom row (the
// columns are sorted by both once, so a row costs only its own arrivals and
// departures), and a summary of the set's non-empty words lets a row skip
// what is clear. The shade changes of 64 columns are found at once, so
// outside the value stream the cost follows the runs, not the pixels; and
// where words are as in the row before, their packets are copied from there,
// so most of a row costs what changed since the row above.
class TgaEncoder {
 public:
  explicit TgaEncoder(const GraphPicture& picture);
  // The packet staging area, laid out for the plan, and the sweep's arrays;
  // false when one of them cannot be had (nothing printed).
  bool Allocate(const HandOverPlan& plan = {});
  // After Allocate: the header is staged and the columns sorted.
  void Begin(ByteSink* sink);
  // Rows 1..height, top to bottom, each exactly once and in order. The runs
  // go on across rows; the last one of a row waits for the next. Returns y,
  // the rows done.
  std::uint32_t EncodeRow(std::uint32_t y);
  // After the last row: the final packet and the last hand-over; false when
  // a hand-over failed.
  bool Finish();
  bool failed() const { return stage_->failed(); }

  // Which way the words of the rows so far took to their packets. The
  // common pictures must take the fast ones, and the tests hold them to it:
  // a way that is never taken costs only speed, which nothing else shows.
  struct WordCounts {
    std::uint64_t alternating = 0;  // the shades alternate: packet bytes straight from the changes
    std::uint64_t dense = 0;        // of those, eight columns at a time from a table
    std::uint64_t mixed = 0;        // every change looks up its shade
    std::uint64_t copied = 0;       // as in the row before: its packets copied from there
  };
  const WordCounts& wordCounts() const { return counts_; }

 private:
  // One row's pass over its words, in named steps (copying from the row
  // above, the dense, sparse and mixed encodings of a word, the row's
  // close), and where a word's packets ended in the row before: both in the
  // .cpp.
  template <bool kStreamBits, bool kTwoSeries>
  class RowPass;
  struct WordEnd;

  // A series' columns sorted by top row and by bottom row, and its set of
  // drawing columns with the summary of the set's words.
  struct Sweep {
    ColumnEvents events;
    std::uint64_t* active;
    std::uint64_t* summary;
  };

  // What the row above left for the next one: the run that waits at its
  // end, its last column, the way its alternating words took, and what it
  // takes to copy from its packets.
  struct RowAbove {
    std::uint8_t shade = kBackgroundShade;
    std::uint32_t pending = 0;      // the waiting run's length, 1..128
    std::uint64_t lastPrimary = 0;  // column n, in bit 0 of each series' set
    std::uint64_t lastSecondary = 0;
    bool dense = false;
    const std::uint8_t* packets = nullptr;  // null unless they can be copied from
    ZeroedArray<WordEnd> wordEnds;
    // The words that changed since, by a column arriving or leaving. Of a
    // fixed size, so that clearing it every row is a few stores and no call.
    std::array<std::uint64_t, kMaxImageWidth / (64 * 64) + 1> changed{};
  };

  std::size_t RowRoom() const;
  // The first word at or after `from` whose columns differ from the row
  // before; past the last word when there is none.
  std::uint32_t FirstChangedWord(std::uint32_t from) const;
  void MarkChanged(std::uint32_t x);
  // The columns whose stretch begins at row y join their sets; after row y,
  // those whose stretch ends there leave.
  void Arrive(std::uint32_t y);
  void Depart(std::uint32_t y);

  // The picture, and its measures in words of 64 columns.
  const GraphPicture& picture_;
  const std::uint32_t n_;
  const std::uint32_t lastWord_;  // the word of column n
  const std::uint32_t summaryWords_;
  const int seriesCount_;
  StreamWindows stream_;
  // The staging area and the sweep's arrays, had in Allocate.
  HandOverPlan plan_;
  ZeroedArray<std::uint8_t> area_;
  ZeroedArray<std::uint16_t> events_;
  ZeroedArray<std::uint64_t> bits_;
  std::optional<PacketStage> stage_;
  Sweep sweeps_[2] = {};
  RowAbove above_;
  WordCounts counts_;
};

}  // namespace quarvel
