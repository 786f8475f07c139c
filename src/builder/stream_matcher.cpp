#include "builder/stream_matcher.h"

#include <algorithm>
#include <bit>

#include "image/png_format.h"

namespace quarvel {

namespace {

// Copies are found by the next kKeyBits bits, and made from kMinMatch
// pixels on; where none is, from kMinShorterMatch pixels on by the places
// whose key differs in one of its last kShorterTries bits. A key of 13
// bits, not 14, halves the table to 32 KB, which the copy search's every
// step reads at a place as good as random: W2's search took a tenth less
// time, for a PNG 0.8 % larger.
constexpr unsigned kKeyBits = 13;
constexpr std::uint64_t kKeyMask = (std::uint64_t{1} << kKeyBits) - 1;
// The table's entries: one for each key, and a spare one that takes what
// RecordWithin does not record.
constexpr std::size_t kTableEntries = (std::size_t{1} << kKeyBits) + 1;
constexpr std::size_t kSpareEntry = kTableEntries - 1;
constexpr unsigned kMinMatch = 12;
constexpr unsigned kShorterTries = 2;
constexpr unsigned kMinShorterMatch = 10;
// zlib's inflate copies three bytes a step and then the one or two left
// over, each behind a branch that the length decides: a copy whose length is
// a multiple of three takes neither.
constexpr unsigned kCopyStep = 3;
static_assert(kMaxCopy % kCopyStep == 0 && kMinShorterMatch >= kCopyStep + kMinCopy);

// Eight background pixels, by their bits: what they add to the checksum.
// Made by the compiler, not by each copy search as it is made.
constexpr std::array<ByteGroup, 256> kBackgroundGroups = [] {
  std::array<ByteGroup, 256> groups{};
  for (unsigned bits = 0; bits < 256; ++bits) {
    std::array<std::uint8_t, 8> pixels{};
    for (unsigned i = 0; i < 8; ++i) pixels[i] = WithStreamBit(kBackgroundShade, ((bits >> i) & 1) != 0);
    groups[bits] = ByteGroupOf(pixels.data(), 8);
  }
  return groups;
}();

}  // namespace

bool StreamMatcher::Allocate() {
  ring_ = AllocateZeroedArray<Bytes64>(kRingWords + 1);
  recent_ = AllocateZeroedArray<std::uint32_t>(kTableEntries);
  return ring_ && recent_;
}

void StreamMatcher::Reset() {
  if (!recent_) return;
  std::fill_n(ring_.get(), kRingWords + 1, Bytes64{});
  std::fill_n(recent_.get(), kTableEntries, std::uint32_t{0});
}

void StreamMatcher::PutRing(std::uint64_t Bytes64::*set, std::uint32_t b, std::uint64_t value, unsigned count) {
  const std::uint64_t mask = count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
  value &= mask;
  const unsigned offset = b % 64;
  Bytes64* const words = ring_.get();
  const std::uint32_t first = b / 64 % kRingWords;
  words[first].*set = (words[first].*set & ~(mask << offset)) | value << offset;
  if (offset + count > 64) {
    const unsigned inFirst = 64 - offset;
    const std::uint32_t second = (first + 1) % kRingWords;
    words[second].*set = (words[second].*set & ~(mask >> inFirst)) | value >> inFirst;
  }
  words[kRingWords].*set = words[0].*set;
}

// The row's filter byte, which is no background pixel, and 64 bytes past
// its stream's end that stop any match there (the next row puts its own
// bytes over them).
void StreamMatcher::BeginRow(const Row& row) {
  PutRing(&Bytes64::bits, row.filterByte, 0, 1);
  PutRing(&Bytes64::others, row.filterByte, 1, 1);
  PutRing(&Bytes64::bits, row.end(), 0, 64);
  PutRing(&Bytes64::others, row.end(), ~std::uint64_t{0}, 64);
}

void StreamMatcher::PutPixels(const Row& row, std::uint32_t i, std::uint64_t bits, std::uint64_t drawn,
                              unsigned count) {
  PutRing(&Bytes64::bits, row.first() + i, bits, count);
  PutRing(&Bytes64::others, row.first() + i, drawn, count);
}

void StreamMatcher::EncodeRow(const Row& row, ZlibWriter* zlib) {
  AddChecksum(row, zlib);
  EncodeCopies(row, zlib);
  const std::uint32_t last = row.end() - 1;
  zlib->EndSummedBytes(ShadeOf(row, last, BitsAt(last), OthersAt(last)));
}

void StreamMatcher::RecordRow(const Row& row) {
  const std::uint32_t end = row.end();
  const std::uint32_t from = end - row.first() > kMaxDistance ? end - kMaxDistance : row.first();
  // RecordWithin records the bytes after its first.
  recent_[BitsAt(from) & kKeyMask] = from + 1;
  RecordWithin(from, end);
}

std::uint8_t StreamMatcher::ShadeOf(const Row& row, std::uint32_t b, std::uint64_t bits, std::uint64_t others) {
  const bool bit = (bits & 1) != 0;
  if ((others & 1) != 0) return WithStreamBit(PlainShadeAt(*row.picture, b - row.filterByte, row.y), bit);
  return bit ? kBackgroundBitShade : kBackgroundShade;
}

// Background eight at a time from their bits, the rest one by one; 64
// background pixels, as most are, joined into one group before they are
// added: the eight groups' sums are independent of each other, where added
// one by one each waits for the one before.
void StreamMatcher::AddChecksum(const Row& row, ZlibWriter* zlib) const {
  const std::uint32_t end = row.end();
  for (std::uint32_t b = row.first(); b < end; b += 64) {
    const std::uint64_t other = OthersAt(b);
    const std::uint64_t bit = BitsAt(b);
    if (other == 0 && end - b >= 64) {
      // Each byte of group i lies 56 - i bytes further from the end of the
      // 64 than from its group's.
      std::uint32_t sum = 0;
      std::uint32_t weighted = 0;
      for (unsigned i = 0; i < 64; i += 8) {
        const ByteGroup& group = kBackgroundGroups[(bit >> i) & 0xFF];
        sum += group.sum;
        weighted += group.weighted + (56 - i) * std::uint32_t{group.sum};
      }
      zlib->ChecksumSums(64, sum, weighted);
      continue;
    }
    for (unsigned i = 0; i < 64 && b + i < end; i += 8) {
      if (((other >> i) & 0xFF) == 0) {
        zlib->ChecksumGroup(kBackgroundGroups[(bit >> i) & 0xFF]);
      } else {
        for (std::uint32_t c = b + i; c < b + i + 8 && c < end; ++c) {
          zlib->ChecksumByte(ShadeOf(row, c, BitsAt(c), OthersAt(c)));
        }
      }
    }
  }
}

inline StreamMatcher::Match StreamMatcher::FindMatch(std::uint32_t b, std::uint64_t here, std::uint64_t hereOthers) {
  const auto key = static_cast<std::uint32_t>(here & kKeyMask);
  const std::uint32_t candidate = recent_[key];
  recent_[key] = b + 1;
  if (candidate == 0 || b + 1 - candidate >= kMaxDistance) return {0, 0};
  const std::uint32_t from = candidate - 1;
  // Most matches end within 64 bytes: those are known from the words at
  // hand.
  const std::uint64_t ends = (BitsAt(from) ^ here) | OthersAt(from) | hereOthers;
  return {ends != 0 ? static_cast<unsigned>(std::countr_zero(ends)) : MatchLength(from, b), from};
}

// The place whose key differs from here's first in bit kKeyBits - 1 - i
// shares exactly kKeyBits - 1 - i bits with it: the first such place within
// reach is the longest match of them.
inline StreamMatcher::Match StreamMatcher::FindShorterMatch(std::uint32_t b, std::uint64_t here, std::uint64_t hereOthers) const {
  for (unsigned i = 0; i < kShorterTries; ++i) {
    const std::uint32_t candidate = recent_[(here & kKeyMask) ^ (std::uint64_t{1} << (kKeyBits - 1 - i))];
    if (candidate == 0 || b + 1 - candidate >= kMaxDistance) continue;
    const std::uint64_t ends = (BitsAt(candidate - 1) ^ here) | OthersAt(candidate - 1) | hereOthers;
    return {static_cast<unsigned>(std::countr_zero(ends)), candidate - 1};
  }
  return {0, 0};
}

unsigned StreamMatcher::MatchLength(std::uint32_t from, std::uint32_t b) const {
  // 64 bytes a step: the first that differs, or is no background pixel at
  // either end, ends the match.
  for (unsigned length = 0; length < kMaxCopy; length += 64) {
    const std::uint64_t ends =
        (BitsAt(from + length) ^ BitsAt(b + length)) | OthersAt(from + length) | OthersAt(b + length);
    if (ends != 0) return std::min<unsigned>(kMaxCopy, length + static_cast<unsigned>(std::countr_zero(ends)));
  }
  return kMaxCopy;
}

// Eight a step, in order, the keys of up to 24 taken from one word; those
// of a step past the last go to the spare entry. How many a copy records is
// as good as random: a loop that stopped at the last mispredicted a branch
// or two for every copy (W2: 517,000 of 1.9 million).
inline void StreamMatcher::RecordWithin(std::uint32_t b, std::uint32_t next) {
  constexpr std::uint32_t kStep = 8;
  constexpr std::uint32_t kPerWord = 24;
  static_assert(2 * (kPerWord - 1) + kKeyBits <= 64);
  std::uint32_t* const recent = recent_.get();
  for (std::uint32_t c = b + 1; c < next; c += 2 * kPerWord) {
    std::uint64_t window = BitsAt(c);
    const std::uint32_t records = std::min((next - c + 1) / 2, kPerWord);
    for (std::uint32_t j = 0; j < records; j += kStep, window >>= 2 * kStep) {
      for (std::uint32_t i = 0; i < kStep; ++i) {
        const auto key = static_cast<std::size_t>((window >> (2 * i)) & kKeyMask);
        recent[j + i < records ? key : kSpareEntry] = c + 2 * (j + i) + 1;
      }
    }
  }
}

// At each byte, the one place the table gives is tried, and a match of
// kMinMatch or more is a copy; else the places of the keys one bit away, and
// a match of kMinShorterMatch or more from them is a copy; else the byte is
// a literal. A literal costs an inflater nearly as much as a copy (each
// symbol's branches go astray as often), so a shorter copy that spares
// several is worth its bits. Copies are cut to a multiple of kCopyStep
// bytes; the next symbol takes up the rest. Each byte a symbol starts at is
// recorded as where its bits begin, and every second byte within a copy
// (docs/performance.md tells what more would cost and give).
void StreamMatcher::EncodeCopies(const Row& row, ZlibWriter* zlib) {
  const std::uint32_t end = row.end();
  for (std::uint32_t b = row.first(); b < end;) {
    const std::uint64_t here = BitsAt(b);
    const std::uint64_t hereOthers = OthersAt(b);
    Match match = FindMatch(b, here, hereOthers);
    if (match.length < kMinMatch) {
      match = FindShorterMatch(b, here, hereOthers);
      if (match.length < kMinShorterMatch) {
        zlib->LiteralCode(ShadeOf(row, b, here, hereOthers));
        ++b;
        continue;
      }
    }
    const unsigned length = match.length - match.length % kCopyStep;
    zlib->FarCopy(length, b - match.from);
    RecordWithin(b, b + length);
    b += length;
  }
}

}  // namespace quarvel
