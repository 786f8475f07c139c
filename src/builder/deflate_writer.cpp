#include "builder/deflate_writer.h"

#include <algorithm>
#include <cassert>
#include <span>

namespace quarvel {

namespace {

constexpr unsigned kMaxCodeBits = 15;
constexpr unsigned kMaxCodeLengthCodeBits = 7;
constexpr unsigned kMaxDistanceCodeBits = 12;
constexpr unsigned kCodeLengthSymbols = 19;
constexpr unsigned kRepeatLength = 16;   // the length before, 3..6 times (2 extra bits)
constexpr unsigned kRepeatZeros = 17;    // 3..10 zero lengths (3 extra bits)
constexpr unsigned kRepeatZerosLong = 18;  // 11..138 zero lengths (7 extra bits)
// The order in which the code length code's lengths are sent.
constexpr std::array<std::uint8_t, kCodeLengthSymbols> kCodeLengthOrder{16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                                        11, 4,  12, 3, 13, 2, 14, 1, 15};

// A copy's length as its symbol and extra bits: lengths 3..258.
struct LengthCode {
  std::uint16_t symbol;
  std::uint8_t extraBits;
  std::uint16_t extra;
};
constexpr auto kLengthCodes = [] {
  constexpr std::array<std::uint16_t, 29> base{3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
  constexpr std::array<std::uint8_t, 29> extraBits{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  std::array<LengthCode, kMaxCopy + 1> codes{};
  for (unsigned i = 0; i < base.size(); ++i) {
    const unsigned last = i + 1 < base.size() ? base[i + 1] - 1u : kMaxCopy;
    for (unsigned length = base[i]; length <= last && length <= kMaxCopy; ++length) {
      codes[length] = {static_cast<std::uint16_t>(257 + i), extraBits[i], static_cast<std::uint16_t>(length - base[i])};
    }
  }
  return codes;
}();

// A Huffman tree over N weights (all nonzero): nodes 0..N-1 are the leaves
// in order of weight (leaves[i] the symbol of node i), N.. the joined ones,
// each the parent of the two lightest fronts when it was made. The leaves
// and the joined nodes, which come out in order of weight too, are two
// queues.
template <std::size_t N>
struct HuffmanTree {
  std::array<std::uint16_t, N> leaves{};
  std::array<std::uint16_t, 2 * N> parent{};
};

template <std::size_t N>
HuffmanTree<N> JoinLightest(const std::array<std::uint32_t, N>& weights) {
  HuffmanTree<N> tree;
  for (std::size_t i = 0; i < N; ++i) tree.leaves[i] = static_cast<std::uint16_t>(i);
  std::stable_sort(tree.leaves.begin(), tree.leaves.end(), [&](auto a, auto b) { return weights[a] < weights[b]; });
  std::array<std::uint64_t, 2 * N> weight{};
  for (std::size_t i = 0; i < N; ++i) weight[i] = weights[tree.leaves[i]];
  std::size_t nextLeaf = 0;
  std::size_t nextJoined = N;
  std::size_t nodes = N;
  const auto take = [&] {
    if (nextLeaf < N && (nextJoined == nodes || weight[nextLeaf] <= weight[nextJoined])) return nextLeaf++;
    return nextJoined++;
  };
  for (; nodes < 2 * N - 1; ++nodes) {
    const std::size_t a = take();
    const std::size_t b = take();
    weight[nodes] = weight[a] + weight[b];
    tree.parent[a] = tree.parent[b] = static_cast<std::uint16_t>(nodes);
  }
  return tree;
}

// Each symbol's depth in the tree, from the root (the last node made) down:
// a node's parent was made after it.
template <std::size_t N>
std::array<std::uint8_t, N> LeafDepths(const HuffmanTree<N>& tree) {
  std::array<std::uint8_t, 2 * N> depth{};
  const std::size_t root = 2 * N - 2;
  for (std::size_t node = root; node-- > 0;) depth[node] = static_cast<std::uint8_t>(depth[tree.parent[node]] + 1);
  std::array<std::uint8_t, N> lengths{};
  for (std::size_t i = 0; i < N; ++i) lengths[tree.leaves[i]] = depth[i];
  return lengths;
}

// The lengths of a Huffman code for the weights (all nonzero), at most
// limit bits: where the tree is deeper, the weights are flattened and it is
// built again.
template <std::size_t N>
std::array<std::uint8_t, N> HuffmanLengths(std::array<std::uint32_t, N> weights, unsigned limit) {
  for (;;) {
    const std::array<std::uint8_t, N> lengths = LeafDepths(JoinLightest(weights));
    if (*std::max_element(lengths.begin(), lengths.end()) <= limit) return lengths;
    for (auto& w : weights) w = w / 2 + 1;
  }
}

// Canonical codes for the lengths, each with its bits reversed, as deflate
// writes a code from its first bit on.
template <std::size_t N>
std::array<std::uint16_t, N> CanonicalCodes(const std::array<std::uint8_t, N>& lengths) {
  std::array<unsigned, kMaxCodeBits + 2> count{};
  for (auto length : lengths) ++count[length];
  count[0] = 0;
  std::array<unsigned, kMaxCodeBits + 2> next{};
  for (unsigned bits = 1, code = 0; bits <= kMaxCodeBits; ++bits) {
    code = (code + count[bits - 1]) << 1;
    next[bits] = code;
  }
  std::array<std::uint16_t, N> codes{};
  for (std::size_t i = 0; i < N; ++i) {
    const unsigned length = lengths[i];
    if (length == 0) continue;
    const unsigned code = next[length]++;
    unsigned reversed = 0;
    for (unsigned b = 0; b < length; ++b) reversed |= ((code >> b) & 1) << (length - 1 - b);
    codes[i] = static_cast<std::uint16_t>(reversed);
  }
  return codes;
}

}  // namespace

void BlockCode::Build(const LiteralLengthWeights& weights) {
  lengths_ = HuffmanLengths(weights, kMaxCodeBits);
  codes_ = CanonicalCodes(lengths_);
  // The one distance code, 0 of one bit.
  distanceSymbols_ = 1;
  distanceCodes_[0] = 0;
  distanceLengths_[0] = 1;
  BuildHeaderAndPieces();
}

void BlockCode::Build(const LiteralLengthWeights& weights, const DistanceWeights& distances) {
  lengths_ = HuffmanLengths(weights, kMaxCodeBits);
  codes_ = CanonicalCodes(lengths_);
  distanceSymbols_ = kDistanceSymbols;
  distanceLengths_ = HuffmanLengths(distances, kMaxDistanceCodeBits);
  distanceCodes_ = CanonicalCodes(distanceLengths_);
  BuildHeaderAndPieces();
}

void BlockCode::BuildHeaderAndPieces() {
  BuildCopyPieces();
  BuildHeader();
}

void BlockCode::BuildCopyPieces() {
  for (unsigned symbol = 0; symbol < distanceSymbols_; ++symbol) {
    distancePieces_[symbol] = {distanceCodes_[symbol], distanceLengths_[symbol],
                               static_cast<std::uint8_t>(distanceLengths_[symbol] + DistanceExtraBits(symbol)),
                               static_cast<std::uint16_t>(DistanceBase(symbol))};
  }
  for (unsigned length = kMinCopy; length <= kMaxCopy; ++length) {
    const LengthCode& lengthCode = kLengthCodes[length];
    const unsigned symbolBits = lengths_[lengthCode.symbol];
    lengthPieces_[length] = {codes_[lengthCode.symbol] | std::uint32_t{lengthCode.extra} << symbolBits,
                             static_cast<std::uint8_t>(symbolBits + lengthCode.extraBits)};
    // Distance 1's code is the last bits.
    const Piece& piece = lengthPieces_[length];
    copies_[length] = {piece.value | std::uint32_t{distanceCodes_[0]} << piece.bits,
                       static_cast<std::uint8_t>(piece.bits + distanceLengths_[0])};
  }
  // A full copy is symbol 285 and distance 1's code.
  fullCopyBits_ = copies_[kMaxCopy].bits;
  fullCopiesPerGroup_ = 32 / fullCopyBits_;
  fullCopyGroup_ = 0;
  for (unsigned i = 0; i < fullCopiesPerGroup_; ++i) fullCopyGroup_ |= copies_[kMaxCopy].value << (i * fullCopyBits_);
}

namespace {

// The code lengths in the code length alphabet: each length (0..15) itself,
// or a repeat of the length before (16) or of zeros (17, 18), with its extra
// bits.
struct LengthItem {
  std::uint8_t symbol;
  std::uint8_t extra;
};
struct LengthItems {
  std::array<LengthItem, 2 * (kLiteralLengthSymbols + kDistanceSymbols)> items{};
  std::size_t count = 0;
  void Add(unsigned symbol, std::size_t extra) {
    items[count++] = {static_cast<std::uint8_t>(symbol), static_cast<std::uint8_t>(extra)};
  }
};

// run zero lengths: 11..138 at a time, then 3..10, then one by one.
void AddZeroRun(LengthItems* items, std::size_t run) {
  while (run >= 11) {
    const std::size_t take = std::min<std::size_t>(run, 138);
    items->Add(kRepeatZerosLong, take - 11);
    run -= take;
  }
  if (run >= 3) {
    items->Add(kRepeatZeros, run - 3);
    run = 0;
  }
  for (; run != 0; --run) items->Add(0, 0);
}

// run lengths of one nonzero length: the length, then repeats of it 3..6 at
// a time, then the length one by one.
void AddLengthRun(LengthItems* items, std::uint8_t length, std::size_t run) {
  items->Add(length, 0);
  --run;
  while (run >= 3) {
    const std::size_t take = std::min<std::size_t>(run, 6);
    items->Add(kRepeatLength, take - 3);
    run -= take;
  }
  for (; run != 0; --run) items->Add(length, 0);
}

LengthItems RunLengthCoded(std::span<const std::uint8_t> lengths) {
  LengthItems items;
  for (std::size_t i = 0; i < lengths.size();) {
    const std::uint8_t length = lengths[i];
    std::size_t run = 1;
    while (i + run < lengths.size() && lengths[i + run] == length) ++run;
    i += run;
    length == 0 ? AddZeroRun(&items, run) : AddLengthRun(&items, length, run);
  }
  return items;
}

// The code length code's lengths: every code length symbol gets a code, so
// that the code is complete whatever few of them the lengths use.
std::array<std::uint8_t, kCodeLengthSymbols> CodeLengthCodeLengths(const LengthItems& items) {
  std::array<std::uint32_t, kCodeLengthSymbols> weights{};
  for (auto& w : weights) w = 1;
  for (std::size_t i = 0; i < items.count; ++i) weights[items.items[i].symbol] += 64;
  return HuffmanLengths(weights, kMaxCodeLengthCodeBits);
}

}  // namespace

// The lengths to send: the 286 literal/length ones, then the distance
// codes', run-length coded with the code length alphabet as one sequence;
// then the header that says them.
void BlockCode::BuildHeader() {
  std::array<std::uint8_t, kLiteralLengthSymbols + kDistanceSymbols> lengthsToSend{};
  std::copy(lengths_.begin(), lengths_.end(), lengthsToSend.begin());
  std::copy(distanceLengths_.begin(), distanceLengths_.begin() + distanceSymbols_,
            lengthsToSend.begin() + kLiteralLengthSymbols);
  const LengthItems items =
      RunLengthCoded(std::span<const std::uint8_t>(lengthsToSend.data(), kLiteralLengthSymbols + distanceSymbols_));
  const auto clLengths = CodeLengthCodeLengths(items);
  const auto clCodes = CanonicalCodes(clLengths);

  headerPieces_ = 0;
  const auto put = [&](unsigned value, unsigned bits) {
    header_[headerPieces_++] = {static_cast<std::uint16_t>(value), static_cast<std::uint8_t>(bits)};
  };
  put(kLiteralLengthSymbols - 257, 5);  // HLIT
  put(distanceSymbols_ - 1, 5);         // HDIST
  put(kCodeLengthSymbols - 4, 4);       // HCLEN: all 19
  for (auto symbol : kCodeLengthOrder) put(clLengths[symbol], 3);
  for (std::size_t i = 0; i < items.count; ++i) {
    const LengthItem item = items.items[i];
    put(clCodes[item.symbol], clLengths[item.symbol]);
    if (item.symbol == kRepeatLength) put(item.extra, 2);
    if (item.symbol == kRepeatZeros) put(item.extra, 3);
    if (item.symbol == kRepeatZerosLong) put(item.extra, 7);
  }
}

void ZlibWriter::PutHeader() {
  bits_.Put(kZlibHeader[0], 8);
  bits_.Put(kZlibHeader[1], 8);
}

void ZlibWriter::StartBlock(const BlockCode* code) {
  EndBlock();
  code_ = code;
  bits_.Put(0b100, 3);  // not the final block; dynamic codes (BTYPE 2)
  for (std::size_t i = 0; i < code->headerPieces(); ++i) bits_.Put(code->header()[i].value, code->header()[i].bits);
}

void ZlibWriter::FullCopies(std::uint32_t count) {
  // The code of the rows filtered Up gives a full copy and its distance one
  // bit each, both 0: a run of zeros, most of the rows' bytes, costs only
  // its length in zero bits.
  const std::uint32_t zeros = count * code_->fullCopyBits();
  if (code_->fullCopyGroup() == 0 && zeros <= BitWriter::kMaxZeros) return bits_.PutZeros(zeros);
  const unsigned perGroup = code_->fullCopiesPerGroup();
  const std::uint32_t group = code_->fullCopyGroup();
  const unsigned groupBits = perGroup * code_->fullCopyBits();
  if (groupBits == 32) {
    bits_.PutRepeated32(group, count / perGroup);
  } else {
    for (std::uint32_t i = count / perGroup; i != 0; --i) bits_.Put(group, groupBits);
  }
  // The rest: the first copies of a group.
  const unsigned restBits = count % perGroup * code_->fullCopyBits();
  if (restBits != 0) bits_.Put(group & (~std::uint32_t{0} >> (32 - restBits)), restBits);
}

void ZlibWriter::LongRun(std::uint32_t count) {
  // Full copies; a rest of 1 or 2 after them goes with the last of them
  // into two copies.
  std::uint32_t full = count / kMaxCopy;
  const std::uint32_t rest = count % kMaxCopy;
  if (rest != 0 && rest < kMinCopy) {
    --full;
    FullCopies(full);
    Copy(kMaxCopy + rest - kMinCopy);
    Copy(kMinCopy);
    return;
  }
  FullCopies(full);
  if (rest != 0) Copy(rest);
}

void ZlibWriter::EndPart() {
  assert(summed_ == coded_);
  EndBlock();
  code_ = nullptr;
  // A stored block, not the final one (BFINAL 0, BTYPE 0), padded to the
  // byte, of length 0 (LEN 0, NLEN its complement).
  bits_.Put(0b000, 3);
  bits_.PadToByte();
  bits_.Put(0xFFFF0000u, 32);
}

void ZlibWriter::EndLastBlock() {
  assert(summed_ == coded_);
  EndBlock();
  code_ = nullptr;
  // An empty final block of the fixed codes: BFINAL, BTYPE 1, end of block
  // (seven zero bits).
  bits_.Put(0b011, 3);
  bits_.Put(0, 7);
  bits_.PadToByte();
}

void ZlibWriter::PutAdler(std::uint32_t value) {
  std::uint8_t check[4];
  PutBigEndian32(check, value);
  for (auto byte : check) bits_.Put(byte, 8);
}

}  // namespace quarvel
