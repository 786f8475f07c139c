// The copy search of the rows that carry stored values: their pixels as
// literals and as copies of the same bits from before.
#pragma once

#include <cstdint>

#include "builder/deflate_writer.h"
#include "builder/graph_picture.h"
#include "image/graph_image.h"
#include "platform/platform.h"

namespace quarvel {

// A stored row's background pixels are 255 and 254 by the bits they carry,
// so the same bits again (a double's exponent and first digits, a value
// repeated) are the same bytes again, and a copy from where they came
// before. The search keeps the stored rows' bytes by their place in the
// filtered rows (row y's filter byte is (y - 1) * (n + 1), column x the x-th
// byte after it) as two sets of bits, kept for the last kRingBytes of them:
// the stream bit each carries, and whether it is no background pixel (a
// drawn column, a filter byte, anything past the stream), which no copy
// takes or makes. A table of recent places gives, for the next kKeyBits
// bits, the byte where they last began: the place a copy is tried from
// first, and where none is near enough, the places of keys one bit away.
class StreamMatcher {
 public:
  // The rings and the table; false when one of them cannot be had (nothing
  // printed).
  bool Allocate();
  // Forgets every row put in, as newly allocated (nothing where not
  // allocated).
  void Reset();

  // A stored row: where it lies in the filtered rows, how many of its
  // pixels carry the stream, and the picture and row whose drawn columns
  // give their shades.
  struct Row {
    const GraphPicture* picture;
    std::uint32_t y;
    std::uint32_t filterByte;
    std::uint32_t columns;
    std::uint32_t first() const { return filterByte + 1; }
    std::uint32_t end() const { return filterByte + 1 + columns; }
  };
  // Each row: BeginRow, its stream pixels 64 at a time from pixel 0 on
  // (PutPixels: the bits they carry, and which of them are drawn, count <=
  // 64), then EncodeRow, which adds them to the checksum and writes them
  // after the row's filter byte.
  void BeginRow(const Row& row);
  void PutPixels(const Row& row, std::uint32_t i, std::uint64_t bits, std::uint64_t drawn, unsigned count);
  void EncodeRow(const Row& row, ZlibWriter* zlib);
  // Instead of EncodeRow, for a stored row before the first one coded (a
  // band's rows begin later): its last kMaxDistance bytes recorded as places
  // to copy from, as the decoder has them.
  void RecordRow(const Row& row);

 private:
  static constexpr std::uint32_t kRingBytes = 1u << 17;
  static constexpr std::uint32_t kRingWords = kRingBytes / 64;
  // 64 bytes' stream bits and which of them are others, bit i byte i: the
  // ring's words, of the bytes from each multiple of 64, and what is read
  // from any byte on.
  struct Bytes64 {
    std::uint64_t bits;
    std::uint64_t others;
  };
  Bytes64 WindowAt(std::uint32_t b) const {
    // The word after the last is the first again: the second word is read
    // without wrapping.
    const Bytes64* const words = ring_.get() + b / 64 % kRingWords;
    return {BitsFrom(words[0].bits, words[1].bits, b % 64), BitsFrom(words[0].others, words[1].others, b % 64)};
  }
  std::uint64_t BitsAt(std::uint32_t b) const { return WindowAt(b).bits; }
  std::uint64_t OthersAt(std::uint32_t b) const { return WindowAt(b).others; }
  // Sets the bytes b .. b + count - 1 (count <= 64) of one of the ring's
  // sets to the low bits of value.
  void PutRing(std::uint64_t Bytes64::*set, std::uint32_t b, std::uint64_t value, unsigned count);
  // The shade of byte b of the row, whose bits and others from b on are
  // given.
  static std::uint8_t ShadeOf(const Row& row, std::uint32_t b, std::uint64_t bits, std::uint64_t others);
  // The row's pixels as they are, added to the checksum.
  void AddChecksum(const Row& row, ZlibWriter* zlib) const;
  // The row's pixels as literals and copies, greedily.
  void EncodeCopies(const Row& row, ZlibWriter* zlib);
  // How many bytes from byte b on (whose bits and others are given) are the
  // same background pixels as those from the byte that the table gives for
  // them, and that byte; a length of 0 where there is none within reach. b
  // is recorded as where its bits begin.
  struct Match {
    unsigned length;
    std::uint32_t from;
  };
  Match FindMatch(std::uint32_t b, std::uint64_t here, std::uint64_t hereOthers);
  // Where FindMatch found too little: a shorter match, from a place whose
  // next bits differ from b's within the key, and that place.
  Match FindShorterMatch(std::uint32_t b, std::uint64_t here, std::uint64_t hereOthers) const;
  // How many bytes from byte b on are the same background pixels as those
  // from byte from on (from < b): at most kMaxCopy.
  unsigned MatchLength(std::uint32_t from, std::uint32_t b) const;
  // The bytes within a copy of [b, next) are recorded too, every second one.
  void RecordWithin(std::uint32_t b, std::uint32_t next);

  // The ring: the current stored row, the kMaxDistance bytes before it and
  // the bytes after the stream's end that a match looks at; the two sets of
  // 64 bytes side by side, since a match reads both at the same bytes, and
  // the first word again after the last.
  ZeroedArray<Bytes64> ring_;
  // For each pattern of the next kKeyBits bits, the byte where it last
  // began, + 1 (0 for nowhere yet).
  ZeroedArray<std::uint32_t> recent_;
};

}  // namespace quarvel
