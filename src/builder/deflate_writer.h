// A zlib stream written from runs and single bytes, for pictures that are
// mostly long runs: deflate blocks with codes of their own (dynamic Huffman
// codes) in which a copy of 258 bytes at distance 1 costs a bit or two, so a
// run costs little whatever its length, and the Adler-32 of the bytes kept
// in closed form for runs. Runs are copies at distance 1, the byte before
// repeated; summed bytes, whose checksum the caller adds itself, may also
// be copied from farther back.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>

#include "image/png_format.h"
#include "platform/platform.h"

namespace quarvel {

// The literal/length alphabet: bytes 0..255, end of block 256, and the copy
// lengths 257..285 (285 copies 258 bytes).
inline constexpr unsigned kLiteralLengthSymbols = 286;
inline constexpr unsigned kEndOfBlock = 256;
inline constexpr unsigned kMaxCopy = 258;
inline constexpr unsigned kMinCopy = 3;
// The distance alphabet: 30 codes for distances 1..32768. Codes 0..3 have
// a distance each; above, each pair of codes covers the distances of one
// bit width, the bit under the top one telling which, and the rest are
// extra bits. A code's extra bits, and the first distance - 1 it covers:
inline constexpr unsigned kDistanceSymbols = 30;
inline constexpr unsigned kMaxDistance = 32768;
constexpr unsigned DistanceExtraBits(unsigned symbol) { return symbol < 4 ? 0 : symbol / 2 - 1; }
constexpr std::uint32_t DistanceBase(unsigned symbol) {
  return symbol < 4 ? symbol : (2u + symbol % 2) << DistanceExtraBits(symbol);
}
static_assert(DistanceBase(kDistanceSymbols - 1) + (1u << DistanceExtraBits(kDistanceSymbols - 1)) == kMaxDistance);

using LiteralLengthWeights = std::array<std::uint32_t, kLiteralLengthSymbols>;
using DistanceWeights = std::array<std::uint32_t, kDistanceSymbols>;

// Writes bits from the least significant on, as deflate packs them.
class BitWriter {
 public:
  void SetOut(std::uint8_t* out) { out_ = out; }
  // Where the next whole byte goes.
  std::uint8_t* cursor() const { return out_; }
  // count <= 32 bits of value, whose bits above count are 0.
  void Put(std::uint32_t value, unsigned count) {
    assert(count <= 32 && (count == 32 || value >> count == 0) && count_ < 32);
    // In locals: a store through out_ could otherwise change the members,
    // for all the compiler knows, and they would be read again.
    const std::uint64_t bits = bits_ | std::uint64_t{value} << count_;
    count += count_;
    // The four bytes are stored whether they are whole or not, and the
    // cursor moves past them only when they are: which symbol fills them is
    // as good as random, and a branch on it went astray for one in four
    // (cachegrind's model: 507,000 of W2's 1.6 million). So four bytes past
    // the cursor must be room to write.
    std::uint8_t* const out = out_;
    FourBytesAt(out, bits);
    const unsigned whole = count & 32;
    out_ = out + whole / 8;
    bits_ = bits >> whole;
    count_ = count - whole;
  }
  // The same 32 bits times times: after the first, each stores the same
  // four bytes and leaves the same bits waiting.
  void PutRepeated32(std::uint32_t value, std::uint32_t times) {
    if (times == 0) return;
    Put(value, 32);
    const auto word = static_cast<std::uint32_t>(bits_ | std::uint64_t{value} << count_);
    const std::uint64_t twice = std::uint64_t{word} << 32 | word;
    std::uint8_t* out = out_;
    for (; times > 2; times -= 2, out += 8) {
      for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(twice >> (8 * i));
    }
    out_ = out;
    if (times > 1) StoreFour(word);
  }
  // Stores the whole bytes gathered; fewer than 8 bits wait. Returns the end
  // of what is stored. As Put, four bytes are stored whatever their number,
  // which is as good as random at each row's end.
  std::uint8_t* StoreWholeBytes() {
    assert(count_ < 32);
    std::uint8_t* const out = out_;
    FourBytesAt(out, bits_);
    const unsigned whole = count_ / 8;
    out_ = out + whole;
    bits_ >>= 8 * whole;
    count_ %= 8;
    return out_;
  }
  // Zero bits up to the next byte boundary. Put takes fewer than 32 bits
  // waiting: 32 are stored.
  void PadToByte() {
    count_ = (count_ + 7) / 8 * 8;
    if (count_ == 32) {
      StoreFour(bits_);
      bits_ = 0;
      count_ = 0;
    }
  }
  // count zero bits (at most kMaxZeros): the waiting bits' word, then zero
  // words. All the words a run may take are stored whatever its length,
  // and the cursor moves past the whole ones: where a run's length is as
  // good as random, so would be a loop's end. So kZerosAhead bytes past the
  // cursor must be room to write.
  static constexpr std::uint32_t kMaxZeros = 508;
  static constexpr std::size_t kZerosAhead = (kMaxZeros + 31) / 32 * 4 + 4;
  void PutZeros(std::uint32_t count) {
    assert(count <= kMaxZeros);
    const std::uint32_t total = count_ + count;
    const std::uint32_t words = total / 32;
    std::uint8_t* const out = out_;
    FourBytesAt(out, bits_);
    for (std::size_t i = 4; i < kZerosAhead; ++i) out[i] = 0;
    out_ = out + 4 * std::size_t{words};
    // The waiting bits stay only where no word was stored.
    bits_ &= std::uint64_t{0} - std::uint64_t{words == 0};
    count_ = total % 32;
  }

 private:
  // The low 32 bits of bits at out, first byte first, whatever the
  // machine's order.
  static void FourBytesAt(std::uint8_t* out, std::uint64_t bits) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  }
  // The same, and the cursor past them.
  void StoreFour(std::uint64_t bits) {
    std::uint8_t* const out = out_;
    FourBytesAt(out, bits);
    out_ = out + 4;
  }

  std::uint64_t bits_ = 0;
  unsigned count_ = 0;
  std::uint8_t* out_ = nullptr;
};

// A block's own code: a Huffman code over the literal/length alphabet, every
// symbol included so that any byte can be written, and either the one
// distance code, distance 1, of one bit, or a code over all 30 distance
// codes. Built once from the weights a kind of row gives its symbols; its
// block header is kept in the bits that say it.
class BlockCode {
 public:
  // weights: any nonzero value for every symbol; the code gets the lengths
  // of a Huffman code for them, limited to 15 bits. Copies at distance 1
  // only.
  void Build(const LiteralLengthWeights& weights);
  // Copies at any distance, the distance codes' lengths those of a Huffman
  // code for distances (every weight nonzero), limited to 12 bits so that a
  // copy at distance 1 is still one piece of at most 32 bits.
  void Build(const LiteralLengthWeights& weights, const DistanceWeights& distances);

  // A symbol's code, bits reversed for writing, and its length.
  std::uint16_t code(unsigned symbol) const { return codes_[symbol]; }
  std::uint8_t length(unsigned symbol) const { return lengths_[symbol]; }
  // A copy of length 3..258 at distance 1: its length's symbol and extra
  // bits and the distance code, as one piece to write.
  struct Piece {
    std::uint32_t value;
    std::uint8_t bits;
  };
  const Piece& copy(unsigned length) const {
    assert(kMinCopy <= length && length <= kMaxCopy);
    return copies_[length];
  }
  // A copy's length alone (its symbol and extra bits), and a distance
  // 1..32768 (its code and extra bits); only with the distance codes.
  const Piece& copyLength(unsigned length) const {
    assert(kMinCopy <= length && length <= kMaxCopy && distanceSymbols_ == kDistanceSymbols);
    return lengthPieces_[length];
  }
  Piece distance(std::uint32_t distance) const {
    assert(1 <= distance && distance <= kMaxDistance && distanceSymbols_ == kDistanceSymbols);
    // Looked up, not worked out from the distance's bit width: a copy's
    // distance is as good as random, and the stored rows make one every 17
    // bytes.
    const std::uint32_t d = distance - 1;
    const DistancePiece& piece = distancePieces_[kDistanceSymbolOf[d < 256 ? d : 256 + (d >> 7)]];
    return {piece.code | (d - piece.base) << piece.codeBits, piece.bits};
  }
  // The bits of a copy of 258 bytes at distance 1.
  unsigned fullCopyBits() const { return fullCopyBits_; }
  // As many full copies as fit in 32 bits, in one value.
  std::uint32_t fullCopyGroup() const { return fullCopyGroup_; }
  unsigned fullCopiesPerGroup() const { return fullCopiesPerGroup_; }

  // The block header after BFINAL and BTYPE: the code lengths, coded.
  struct HeaderPiece {
    std::uint16_t value;
    std::uint8_t bits;
  };
  const HeaderPiece* header() const { return header_.data(); }
  std::size_t headerPieces() const { return headerPieces_; }

 private:
  std::array<std::uint16_t, kLiteralLengthSymbols> codes_{};
  std::array<std::uint8_t, kLiteralLengthSymbols> lengths_{};
  std::array<Piece, kMaxCopy + 1> copies_{};
  unsigned fullCopyBits_ = 0;
  std::uint32_t fullCopyGroup_ = 0;
  unsigned fullCopiesPerGroup_ = 0;
  // After the lengths and codes: the copies' pieces, then the block header.
  void BuildHeaderAndPieces();
  void BuildCopyPieces();
  void BuildHeader();

  std::array<Piece, kMaxCopy + 1> lengthPieces_{};
  std::array<std::uint16_t, kDistanceSymbols> distanceCodes_{};
  std::array<std::uint8_t, kDistanceSymbols> distanceLengths_{};
  // Each distance code's own bits and how many, its extra bits added, and
  // the first distance - 1 it covers.
  struct DistancePiece {
    std::uint32_t code;
    std::uint8_t codeBits;
    std::uint8_t bits;
    std::uint16_t base;
  };
  std::array<DistancePiece, kDistanceSymbols> distancePieces_{};
  // The distance code of each distance - 1 below 256, then of each 128 from
  // 256 on (index 256 + (distance - 1) / 128): within 128 of each other
  // above 256, distances share their code.
  static constexpr auto kDistanceSymbolOf = [] {
    std::array<std::uint8_t, 512> symbols{};
    for (unsigned symbol = 0; symbol < kDistanceSymbols; ++symbol) {
      const std::uint32_t base = DistanceBase(symbol);
      for (std::uint32_t d = base; d < base + (std::uint32_t{1} << DistanceExtraBits(symbol)); ++d) {
        symbols[d < 256 ? d : 256 + (d >> 7)] = static_cast<std::uint8_t>(symbol);
      }
    }
    return symbols;
  }();
  unsigned distanceSymbols_ = 1;
  // 3 fields, 19 code length code lengths, and at most one piece of code and
  // one of repeat count for each of the 286 + 30 lengths.
  std::array<HeaderPiece, 3 + 19 + 2 * (kLiteralLengthSymbols + kDistanceSymbols)> header_{};
  std::size_t headerPieces_ = 0;
};

// What up to eight bytes add to the checksum, at once: made by ByteGroupOf
// where a row has the same few bytes again and again.
struct ByteGroup {
  std::uint8_t count;
  std::uint16_t sum;       // of the bytes
  std::uint16_t weighted;  // of each byte times its distance from the group's end, the last counting 1
};
constexpr ByteGroup ByteGroupOf(const std::uint8_t* bytes, unsigned count) {
  ByteGroup group{};
  for (unsigned i = 0; i < count; ++i) {
    group.sum = static_cast<std::uint16_t>(group.sum + bytes[i]);
    group.weighted = static_cast<std::uint16_t>(group.weighted + (count - i) * bytes[i]);
  }
  group.count = static_cast<std::uint8_t>(count);
  return group;
}

// The zlib stream: its header, blocks of the given codes, the bytes as
// literals and runs, and the Adler-32 at the end. The bytes go where
// SetOut points; StoreWholeBytes hands back how far they reached.
class ZlibWriter {
 public:
  void SetOut(std::uint8_t* out) { bits_.SetOut(out); }
  std::uint8_t* StoreWholeBytes() { return bits_.StoreWholeBytes(); }
  std::uint8_t* cursor() const { return bits_.cursor(); }

  // The 2-byte zlib header, before anything else.
  void PutHeader();
  // Ends the block open (if any) and opens one of the given code, which
  // must stay alive while the block is open.
  void StartBlock(const BlockCode* code);
  // The open block's code; null before the first.
  const BlockCode* blockCode() const { return code_; }

  void Literal(std::uint8_t byte) {
    bits_.Put(code_->code(byte), code_->length(byte));
    adler_.Add(byte);
    Tally(1, 1);
    last_ = byte;
  }
  // count copies of byte: a literal unless the byte before is the same,
  // then copies of the byte before. Short runs, the most common, are
  // written here; long ones by LongRun.
  void Run(std::uint8_t byte, std::uint32_t count) {
    if (count == 0) return;
    if (last_ != byte) {
      Literal(byte);
      --count;
    }
    adler_.AddRun(byte, count);
    Tally(count, 0);
    Repeat(byte, count);
  }
  // Run(0, count), the most common, whose checksum needs no product of the
  // byte.
  void Zeros(std::uint32_t count) {
    if (count == 0) return;
    if (last_ != 0) {
      Literal(0);
      --count;
    }
    adler_.AddZeros(count);
    Tally(count, 0);
    Repeat(0, count);
  }
  // Summed bytes, which the caller knows better than the writer: their
  // checksum added first, in order (ChecksumGroup, ChecksumByte), then the
  // same bytes written by literals and copies that leave the checksum
  // alone (LiteralCode, FarCopy), then their last byte told
  // (EndSummedBytes), for the runs that follow them.
  void ChecksumGroup(const ByteGroup& group) {
    adler_.AddGroup(group.count, group.sum, group.weighted);
    Tally(group.count, 0);
  }
  // count bytes by their sum and their sum weighted as a ByteGroup's, for
  // groups wider than one.
  void ChecksumSums(std::uint32_t count, std::uint32_t sum, std::uint32_t weighted) {
    adler_.AddGroup(count, sum, weighted);
    Tally(count, 0);
  }
  void ChecksumByte(std::uint8_t byte) {
    adler_.Add(byte);
    Tally(1, 0);
  }
  void LiteralCode(std::uint8_t byte) {
    bits_.Put(code_->code(byte), code_->length(byte));
    Tally(0, 1);
  }
  // length 3..258 bytes from distance 1..32768 back, in a block whose code
  // has the distance codes.
  void FarCopy(std::uint32_t length, std::uint32_t distance) {
    const BlockCode::Piece& lengthPiece = code_->copyLength(length);
    bits_.Put(lengthPiece.value, lengthPiece.bits);
    const BlockCode::Piece distancePiece = code_->distance(distance);
    bits_.Put(distancePiece.value, distancePiece.bits);
    Tally(0, length);
  }
  void EndSummedBytes(std::uint8_t last) {
    assert(summed_ == coded_);
    last_ = last;
  }
  // After each row: keeps the checksum's sums small.
  void EndRow() {
    assert(summed_ == coded_);
    adler_.Reduce();
  }
  // Ends the stream: the open block, an empty final block, the padding to a
  // byte and the Adler-32. At most kFinishBytes more bytes after
  // StoreWholeBytes.
  static constexpr std::size_t kFinishBytes = 16;
  void Finish() {
    EndLastBlock();
    PutAdler(adler_.Value());
  }

  // A stream coded in parts, each by a writer of its own that starts on a
  // byte (only the first with the header): a part that is not the last
  // ends with an empty stored block, which leaves the next starting on a
  // fresh byte; the last ends with EndLastBlock and the Adler-32 of all the
  // parts, joined from theirs (Adler32::Join). A part copies nothing from
  // the one before, so it needs nothing of it. Each end stores at most
  // kFinishBytes more bytes after StoreWholeBytes.
  void EndPart();
  void EndLastBlock();
  void PutAdler(std::uint32_t value);
  // The Adler-32 of the bytes this writer has coded.
  std::uint32_t adler() const { return adler_.Value(); }

 private:
  // count more of the byte before, which is byte: literals when fewer than
  // a copy takes, else copies.
  void Repeat(std::uint8_t byte, std::uint32_t count) {
    Tally(0, count);
    if (count < kMinCopy) {
      for (; count != 0; --count) bits_.Put(code_->code(byte), code_->length(byte));
    } else if (count <= kMaxCopy) {
      Copy(count);
    } else {
      LongRun(count);
    }
  }
  // The open block's end of block, if a block is open.
  void EndBlock() {
    if (code_ != nullptr) bits_.Put(code_->code(kEndOfBlock), code_->length(kEndOfBlock));
  }
  void Copy(std::uint32_t length) {
    const BlockCode::Piece& piece = code_->copy(length);
    bits_.Put(piece.value, piece.bits);
  }
  // More than 258 bytes of copies.
  void LongRun(std::uint32_t count);
  void FullCopies(std::uint32_t count);

  // Where assertions are checked: the bytes summed into the Adler-32 and
  // the bytes coded, which must agree at the end of each row and of summed
  // bytes.
  void Tally(std::uint64_t summed, std::uint64_t coded) {
    if constexpr (kAssertionsChecked) {
      summed_ += summed;
      coded_ += coded;
    }
  }

  BitWriter bits_;
  const BlockCode* code_ = nullptr;
  Adler32 adler_;
  std::uint64_t summed_ = 0;
  std::uint64_t coded_ = 0;
  // The byte before: none yet at the start, so the first run opens with a
  // literal whatever its byte.
  int last_ = -1;
};

}  // namespace quarvel
