// The PNG's row encoder: the picture's rows as one zlib stream in IDAT
// chunks, one chunk a hand-over.
#pragma once

#include <array>
#include <cstdint>

#include "builder/deflate_writer.h"
#include "builder/graph_picture.h"
#include "builder/packet_writer.h"
#include "image/graph_image.h"
#include "platform/platform.h"

namespace quarvel {

// Rows that carry stored values, the first row and the row after the last
// of those are written as they are (filter none), from their runs. Every
// other row is written as its difference from the row above (filter up):
// zero except where a column's stretch starts or ends, so such a row costs
// its columns' arrivals and departures and a few bits for every 258 zeros,
// whatever its width. The row above the first is zeros.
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
  std::uint8_t ShadeAt(std::uint32_t x, std::uint32_t y) const;
  // The columns x .. x + 63 that draw in the current row, of either series,
  // as bits; columns past n are 0.
  std::uint64_t DrawnAt(std::uint32_t x) const;
  // The stream's bits of pixels p .. p + 63 (0 past its end).
  std::uint64_t StreamBitsAt(std::uint64_t p) const;
  void EncodeRowAsItIs(std::uint32_t y);
  // The first columns pixels of row y, which carry the stream: literals,
  // and copies from up to kMaxDistance bytes back where the same bits came
  // before.
  void EncodeStream(std::uint32_t y, std::uint32_t columns);
  // The stream rows' bytes, by their place in the filtered rows (row y's
  // filter byte is (y - 1) * (n + 1), column x the x-th byte after it), as
  // two sets of bits kept for the last kRingBytes of them: the stream bit
  // each carries, and whether it is no background pixel (a drawn column, a
  // filter byte, anything past the stream), which no copy takes or makes.
  // 64 bytes' bits from byte b on, bit 0 byte b.
  std::uint64_t BitsAt(std::uint32_t b) const { return RingAt(ringBits_.get(), b); }
  std::uint64_t OthersAt(std::uint32_t b) const { return RingAt(ringOthers_.get(), b); }
  static std::uint64_t RingAt(const std::uint64_t* words, std::uint32_t b) {
    return BitsFrom(words[b / 64 % kRingWords], words[(b / 64 + 1) % kRingWords], b % 64);
  }
  // Sets the bytes b .. b + count - 1 (count <= 64) of a ring to the low bits of value.
  static void PutRing(std::uint64_t* words, std::uint32_t b, std::uint64_t value, unsigned count);
  // The byte of the stream pixel at byte b of row y.
  std::uint8_t StreamShade(std::uint32_t b, std::uint32_t x, std::uint32_t y) const;
  // How many bytes from byte b on are the same background pixels as those
  // from byte from on (from < b): at most kMaxCopy.
  unsigned MatchLength(std::uint32_t from, std::uint32_t b) const;
  // Columns from .. n of row y as runs.
  void EncodeRuns(std::uint32_t y, std::uint32_t from);
  void EncodeRowAsChanges(std::uint32_t y);
  // After each row: once the plan's hand-over size has gathered, the chunk
  // is closed and handed over, and the next begins in the next slot.
  void EndRow();
  bool HandOver(std::uint8_t* end);

  const GraphPicture& picture_;
  const std::uint32_t n_;
  const std::uint32_t height_;
  const int seriesCount_;
  ValueStream stream_;
  // The last row written as it is.
  std::uint32_t lastRowAsItIs_ = 1;
  HandOverPlan plan_;
  ZeroedArray<std::uint8_t> area_;
  ZeroedArray<std::uint16_t> events_;
  ColumnEvents sweeps_[2] = {};
  // With two series, the columns that may change in row y, of either, in
  // column order: changes_[changeAt_[y - 1] .. changeAt_[y]).
  ZeroedArray<std::uint32_t> changeAt_;
  ZeroedArray<std::uint16_t> changes_;
  // While rows are written as they are: the columns that draw in the
  // current row, one bit each, for each series (column x is bit x % 64 of
  // word x / 64).
  ZeroedArray<std::uint64_t> drawn_;
  std::uint32_t drawnWords_ = 0;
  // Eight background pixels of the stream, by their bits: what they add to
  // the checksum.
  std::array<ByteGroup, 256> backgroundGroups_{};
  // The rings of BitsAt and OthersAt: the current stream row, the
  // kMaxDistance bytes before it and the bytes after the stream's end that
  // a match looks at.
  static constexpr std::uint32_t kRingBytes = 1u << 17;
  static constexpr std::uint32_t kRingWords = kRingBytes / 64;
  ZeroedArray<std::uint64_t> ringBits_;
  ZeroedArray<std::uint64_t> ringOthers_;
  // For each pattern of the next kKeyBits bits, the byte where it last
  // began, + 1 (0 for nowhere yet).
  ZeroedArray<std::uint32_t> recent_;
  BlockCode asItIsCode_;
  BlockCode changesCode_;
  ZlibWriter zlib_;
  ByteSink* sink_ = nullptr;
  std::size_t slotSize_ = 0;
  unsigned slot_ = 0;
  std::uint8_t* handOverStart_ = nullptr;  // what the next hand-over begins with
  std::uint8_t* chunkData_ = nullptr;      // the open IDAT chunk's data
  bool failed_ = false;
};

}  // namespace quarvel
