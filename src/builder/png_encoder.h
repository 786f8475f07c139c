// The PNG's row encoder: the picture's rows as one zlib stream in IDAT
// chunks.
//
// Beside PNG's and deflate's words, a few of the program's own:
//   stretch      the rows one series draws in one column, top to bottom
//                (ColumnRows): the column arrives in the stretch's first
//                row and leaves after its last.
//   drawn set    the columns that draw in the current row, one bit each.
//   stored rows  the rows whose pixels carry the stored values' bits (the
//                value stream), from row 1 on.
//   summed bytes bytes whose Adler-32 the writer adds from their bits and
//                then codes as literals and copies that leave it alone.
//   hand-over    what goes to the output at once: whole IDAT chunks, one
//                closed as soon as the plan's hand-over size has gathered.
#pragma once

#include <cstddef>
#include <cstdint>

#include "builder/deflate_writer.h"
#include "builder/graph_picture.h"
#include "builder/packet_writer.h"
#include "builder/stream_matcher.h"
#include "image/graph_image.h"
#include "platform/platform.h"

namespace quarvel {

// The stored rows, the first row and the row after the last stored one are
// filtered None: the stored pixels as literals and copies (StreamMatcher),
// the rest from the drawn set as runs. Every other row is filtered Up, its
// difference from the row above: zero except where a column's stretch
// starts or ends, so such a row costs its columns' arrivals and departures
// and a few bits for every 258 zeros, whatever its width. The row above the
// first is zeros.
class PngEncoder {
 public:
  explicit PngEncoder(const GraphPicture& picture);
  // The staging area, laid out for the plan, and the rows' arrays; false
  // when one of them cannot be had (nothing printed).
  bool Allocate(const HandOverPlan& plan = {});
  // After Allocate: the signature and the header chunk are staged and the
  // columns sorted.
  void Begin(ByteSink* sink);
  // Rows 1..height, top to bottom, each exactly once and in order.
  void EncodeRow(std::uint32_t y);
  // After the last row: the end of the stream, the last chunk and the last
  // hand-over; false when a hand-over failed.
  bool Finish();
  bool failed() const { return failed_; }

 private:
  std::size_t RowRoom() const;
  // With two series, the columns that may change in each row, of either:
  // where a stretch begins, and the row after it ends (changes_).
  void ListChanges();
  std::uint8_t ShadeAt(std::uint32_t x, std::uint32_t y) const;
  // The columns x .. x + 63 that draw in the current row, of either series,
  // as bits; columns past n are 0.
  std::uint64_t DrawnAt(std::uint32_t x) const;
  // The stream's bits of pixels p .. p + 63 (0 past its end).
  std::uint64_t StreamBitsAt(std::uint64_t p) const;
  void EncodeNoneRow(std::uint32_t y);
  // The first columns pixels of row y, which carry the stream: literals,
  // and copies from up to kMaxDistance bytes back where the same bits came
  // before.
  void EncodeStream(std::uint32_t y, std::uint32_t columns);
  // Columns from .. n of row y, past its stored pixels, as runs: of the
  // background, and of each drawn shade.
  void EncodeRuns(std::uint32_t y, std::uint32_t from);
  void EncodeUpRow(std::uint32_t y);
  // After each row, which began at rowStart: once the plan's hand-over size
  // has gathered, the chunk is closed and handed over, and the next begins
  // in the next slot.
  void EndRow(const std::uint8_t* rowStart);
  bool HandOver(std::uint8_t* end);

  const GraphPicture& picture_;
  const std::uint32_t n_;
  const std::uint32_t height_;
  const int seriesCount_;
  ValueStream stream_;
  // The last row filtered None.
  std::uint32_t lastNoneRow_ = 1;
  HandOverPlan plan_;
  ZeroedArray<std::uint8_t> area_;
  ZeroedArray<std::uint16_t> events_;
  ColumnEvents sweeps_[2] = {};
  // With two series, the columns that may change in row y, of either, in
  // column order: changes_[changeAt_[y - 1] .. changeAt_[y]).
  ZeroedArray<std::uint32_t> changeAt_;
  ZeroedArray<std::uint16_t> changes_;
  // While rows are filtered None: each series' drawn set (column_rows.h),
  // one word more than column n needs.
  ZeroedArray<std::uint64_t> drawn_;
  std::uint32_t drawnWords_ = 0;
  StreamMatcher matcher_;
  BlockCode noneCode_;
  BlockCode upCode_;
  ZlibWriter zlib_;
  ByteSink* sink_ = nullptr;
  std::size_t slotSize_ = 0;
  unsigned slot_ = 0;
  std::uint8_t* handOverStart_ = nullptr;  // what the next hand-over begins with
  std::uint8_t* chunkData_ = nullptr;      // the open IDAT chunk's data
  bool failed_ = false;
};

}  // namespace quarvel
