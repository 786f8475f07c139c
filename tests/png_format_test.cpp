// The PNG's checksums and the zlib stream the writer makes from runs and
// literals, read back by the tests' own inflater.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "builder/deflate_writer.h"
#include "image/png_format.h"
#include "support/png_decoder.h"

namespace quarvel {
namespace {

TEST(PngFormat, NameChoosesTheFormat) {
  struct Case {
    const char* name;
    bool png;
  };
  const Case cases[] = {{"graph.png", true}, {"GRAPH.PNG", true}, {"a.PnG", true},  {".png", true},
                        {"dir.png/x.tga", false}, {"graph.tga", false}, {"graph.png.tga", false},
                        {"graphpng", false}, {"png", false}, {"graph.pn", false}, {"graph.png ", false}};
  for (const Case& c : cases) EXPECT_EQ(c.png, NamesPng(c.name)) << c.name;
}

TEST(PngFormat, ChecksumsMatchTheirDefinitions) {
  // Known values: the CRC of IEND's type, and the Adler-32 of runs of 255.
  const std::uint8_t iend[] = {'I', 'E', 'N', 'D'};
  EXPECT_EQ(0xAE426082u, UpdateCrc32(0, iend, 4));
  const std::string text = "123456789";
  const auto* digits = reinterpret_cast<const std::uint8_t*>(text.data());
  EXPECT_EQ(0xCBF43926u, UpdateCrc32(0, digits, text.size()));
  EXPECT_EQ(0xCBF43926u, UpdateCrc32(UpdateCrc32(0, digits, 5), digits + 5, 4));
  // Every length and every place where a CRC is carried on, against the
  // definition bit by bit: the sixteen-byte steps and the bytes after them.
  std::mt19937 bytesRng(16);
  std::vector<std::uint8_t> data(70);
  for (std::uint8_t& b : data) b = static_cast<std::uint8_t>(bytesRng());
  for (std::size_t size = 0; size <= data.size(); ++size) {
    std::uint32_t bitwise = ~0u;
    for (std::size_t i = 0; i < size; ++i) {
      bitwise ^= data[i];
      for (int k = 0; k < 8; ++k) bitwise = (bitwise & 1) != 0 ? 0xEDB88320u ^ (bitwise >> 1) : bitwise >> 1;
    }
    for (std::size_t split = 0; split <= size; split += 7) {
      EXPECT_EQ(~bitwise, UpdateCrc32(UpdateCrc32(0, data.data(), split), data.data() + split, size - split))
          << size << " bytes split at " << split;
    }
  }
  for (const auto& [count, expected] : {std::pair{3u, 0x05FD02FEu}, std::pair{65535u, 0x68A50DF3u}}) {
    Adler32 run;
    run.AddRun(255, count);
    EXPECT_EQ(expected, run.Value()) << count;
  }
  // Runs, zeros, single bytes and groups against the byte-by-byte sums,
  // reduced once a row of up to 65536 bytes.
  std::mt19937_64 rng(4);
  std::uint32_t a = 1, b = 0;
  Adler32 adler;
  const auto byByte = [&](std::uint8_t byte) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  };
  for (int row = 0; row < 40; ++row) {
    std::uint32_t left = 65536;
    while (left > 0) {
      const auto byte = static_cast<std::uint8_t>(rng() % 4 == 0 ? 255 : rng());
      const std::uint32_t count = std::min<std::uint32_t>(left, 1 + rng() % 3000);
      switch (rng() % 4) {
        case 0: adler.AddRun(byte, count); break;
        case 1:
          adler.AddZeros(count);
          for (std::uint32_t i = 0; i < count; ++i) byByte(0);
          left -= count;
          continue;
        case 2: for (std::uint32_t i = 0; i < count; ++i) adler.Add(byte); break;
        case 3: {
          const std::uint8_t group[3] = {byte, static_cast<std::uint8_t>(byte + 1), 7};
          adler.AddGroup(3, group[0] + group[1] + group[2], 3 * group[0] + 2 * group[1] + group[2]);
          for (std::uint8_t g : group) byByte(g);
          left -= std::min<std::uint32_t>(left, 3);
          continue;
        }
      }
      for (std::uint32_t i = 0; i < count; ++i) byByte(byte);
      left -= count;
    }
    adler.Reduce();
    ASSERT_EQ(b << 16 | a, adler.Value()) << "row " << row;
  }
}

// What a writer was told, and the bytes it should give.
struct Stream {
  std::vector<std::uint8_t> zlib;
  std::vector<std::uint8_t> bytes;
};

// Two codes that take turns: one skewed to runs of 255, one flat.
struct TwoCodes {
  TwoCodes() {
    std::array<std::uint32_t, kLiteralLengthSymbols> skewed{};
    skewed.fill(1);
    skewed[255] = 5000;
    skewed[285] = 9000;
    std::array<std::uint32_t, kLiteralLengthSymbols> flat{};
    flat.fill(3);
    codes[0].Build(skewed);
    codes[1].Build(flat);
  }
  BlockCode codes[2];
};

// Runs of every length around the copies' bounds, literals and groups of
// bytes whose checksum is added at once, in blocks of two codes that take
// turns, added to the writer's stream and to bytes.
void WriteItems(std::mt19937_64& rng, const std::vector<std::uint32_t>& lengths, const TwoCodes& two,
                ZlibWriter& writer, std::vector<std::uint8_t>* bytes) {
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    if (i % 5 == 0) writer.StartBlock(&two.codes[i / 5 % 2]);
    // The same byte as before now and then: the run goes on with copies.
    const auto byte =
        static_cast<std::uint8_t>(rng() % 3 == 0 && !bytes->empty() ? bytes->back() : rng() % 256);
    switch (rng() % 4) {
      case 0: writer.Literal(byte); bytes->push_back(byte); break;
      case 1: {
        // Three bytes whose checksum is added at once, as literals that leave
        // it alone; a run after them goes on from the last.
        const std::uint8_t group[3] = {byte, 255, byte};
        writer.ChecksumGroup(ByteGroupOf(group, 3));
        for (const std::uint8_t b : group) writer.LiteralCode(b);
        writer.EndSummedBytes(group[2]);
        bytes->insert(bytes->end(), group, group + 3);
        break;
      }
      case 2: writer.Zeros(lengths[i]); bytes->insert(bytes->end(), lengths[i], 0); break;
      default: writer.Run(byte, lengths[i]); bytes->insert(bytes->end(), lengths[i], byte); break;
    }
    if (i % 7 == 0) writer.EndRow();
  }
  writer.EndRow();
}

Stream WriteStream(std::mt19937_64& rng, const std::vector<std::uint32_t>& lengths) {
  const TwoCodes two;
  std::vector<std::uint8_t> area(8 * 1024 * 1024);
  ZlibWriter writer;
  writer.SetOut(area.data());
  writer.PutHeader();
  Stream stream;
  WriteItems(rng, lengths, two, writer, &stream.bytes);
  writer.Finish();
  const std::uint8_t* end = writer.StoreWholeBytes();
  stream.zlib.assign(static_cast<const std::uint8_t*>(area.data()), end);
  return stream;
}

TEST(ZlibWriter, RunsAndLiteralsInflateToTheirBytes) {
  std::vector<std::uint32_t> lengths;
  for (std::uint32_t length = 0; length <= 8; ++length) lengths.push_back(length);
  for (std::uint32_t around : {258u, 516u, 774u, 4096u, 65535u}) {
    for (std::uint32_t length = around - 4; length <= around + 4; ++length) lengths.push_back(length);
  }
  std::mt19937_64 rng(1);
  for (int round = 0; round < 20; ++round) {
    std::shuffle(lengths.begin(), lengths.end(), rng);
    const Stream stream = WriteStream(rng, lengths);
    std::string error;
    const std::vector<std::uint8_t> inflated = quarvel_test::Inflate(stream.zlib, &error);
    ASSERT_EQ("", error) << "round " << round;
    ASSERT_EQ(stream.bytes, inflated) << "round " << round;
  }
}

// A word after the padding to a byte, from every number of bits waiting
// (EndPart ends a band so), then more: the bytes as written one bit at a
// time.
TEST(BitWriter, WordAfterPaddingFromEveryBitCount) {
  for (unsigned waiting = 0; waiting < 64; ++waiting) {
    std::vector<std::uint8_t> area(64, 0xAA);
    BitWriter writer;
    writer.SetOut(area.data());
    std::vector<bool> bits;
    const auto put = [&](std::uint32_t value, unsigned count) {
      writer.Put(value, count);
      for (unsigned i = 0; i < count; ++i) bits.push_back(((value >> i) & 1) != 0);
    };
    for (unsigned i = 0; i < waiting; ++i) put(i % 3 == 0 ? 1 : 0, 1);
    writer.PadToByte();
    while (bits.size() % 8 != 0) bits.push_back(false);
    put(0xFFFF0000u, 32);
    put(0x5, 3);
    put(0x1234, 13);
    writer.PadToByte();
    while (bits.size() % 8 != 0) bits.push_back(false);
    const std::uint8_t* end = writer.StoreWholeBytes();
    std::vector<std::uint8_t> expected(bits.size() / 8, 0);
    for (std::size_t i = 0; i < bits.size(); ++i) expected[i / 8] |= static_cast<std::uint8_t>(bits[i] ? 1u << (i % 8) : 0u);
    EXPECT_EQ(expected, std::vector<std::uint8_t>(static_cast<const std::uint8_t*>(area.data()), end))
        << waiting << " bits waiting";
  }
}

// Copies from every distance a block may reach, each after random bytes:
// each distance's code and extra bits, at the bounds of every code and
// between.
TEST(ZlibWriter, CopiesFromEveryDistanceInflateToTheirBytes) {
  std::array<std::uint32_t, kLiteralLengthSymbols> weights{};
  weights.fill(1);
  DistanceWeights distanceWeights{};
  for (unsigned symbol = 0; symbol < kDistanceSymbols; ++symbol) distanceWeights[symbol] = 1 + symbol * symbol;
  BlockCode code;
  code.Build(weights, distanceWeights);
  std::vector<std::uint8_t> area(4 * 1024 * 1024);
  ZlibWriter writer;
  writer.SetOut(area.data());
  writer.PutHeader();
  writer.StartBlock(&code);
  std::mt19937_64 rng(5);
  std::vector<std::uint8_t> bytes;
  const auto literal = [&] {
    const auto byte = static_cast<std::uint8_t>(rng());
    writer.Literal(byte);
    bytes.push_back(byte);
  };
  for (std::uint32_t i = 0; i < kMaxDistance; ++i) literal();
  for (std::uint32_t distance = 1; distance <= kMaxDistance; ++distance) {
    const std::uint32_t length = kMinCopy + distance % (kMaxCopy - kMinCopy + 1);
    for (std::uint32_t i = 0; i < length; ++i) {
      const std::uint8_t byte = bytes[bytes.size() - distance];
      writer.ChecksumByte(byte);
      bytes.push_back(byte);
    }
    writer.FarCopy(length, distance);
    writer.EndSummedBytes(bytes.back());
    literal();
    if (distance % 256 == 0) writer.EndRow();
  }
  writer.EndRow();
  writer.Finish();
  const std::vector<std::uint8_t> zlib(area.data(), writer.StoreWholeBytes());
  std::string error;
  EXPECT_EQ(bytes, quarvel_test::Inflate(zlib, &error));
  EXPECT_EQ("", error);
}

// The tests' inflater refuses what zlib refuses, so that its yes means
// something: a damaged stream is not read back as some other bytes.
TEST(ZlibWriter, DamagedStreamIsRefused) {
  std::mt19937_64 rng(2);
  const Stream stream = WriteStream(rng, {300, 1, 70000, 5, 3});
  std::string error;
  std::vector<std::uint8_t> damaged = stream.zlib;
  damaged.back() ^= 1;  // the Adler-32
  EXPECT_TRUE(quarvel_test::Inflate(damaged, &error).empty());
  EXPECT_NE("", error);
  damaged = stream.zlib;
  damaged.pop_back();
  quarvel_test::Inflate(damaged, &error);
  EXPECT_NE("", error);
}

// A stream coded in parts by writers of their own and joined in order: the
// parts end on a byte with an empty stored block, the last with the final
// block and the Adler-32 joined from the parts' own; a part may be a single
// byte, or begin with the byte the part before ended with (a run goes on
// across the cut only as a new literal).
TEST(ZlibWriter, PartsJoinedInOrderInflateToTheirBytes) {
  const TwoCodes two;
  const std::vector<std::vector<std::uint32_t>> cuts = {{40}, {1, 39}, {20, 1, 19}, {13, 13, 14}, {39, 1}};
  std::mt19937_64 rng(3);
  for (const auto& parts : cuts) {
    std::vector<std::uint32_t> lengths;
    for (int i = 0; i < 40; ++i) lengths.push_back(static_cast<std::uint32_t>(rng() % 1000));
    std::vector<std::uint8_t> zlib, bytes;
    std::uint32_t adler = 1;
    std::size_t from = 0;
    for (std::size_t p = 0; p < parts.size(); ++p) {
      std::vector<std::uint8_t> area(1024 * 1024);
      ZlibWriter writer;
      writer.SetOut(area.data());
      if (p == 0) writer.PutHeader();
      const std::size_t before = bytes.size();
      WriteItems(rng, std::vector<std::uint32_t>(lengths.begin() + from, lengths.begin() + from + parts[p]), two,
                 writer, &bytes);
      from += parts[p];
      adler = p == 0 ? writer.adler() : Adler32::Join(adler, writer.adler(), bytes.size() - before);
      if (p + 1 < parts.size()) {
        writer.EndPart();
      } else {
        writer.EndLastBlock();
        writer.PutAdler(adler);
      }
      zlib.insert(zlib.end(), area.data(), writer.StoreWholeBytes());
    }
    std::string error;
    EXPECT_EQ(bytes, quarvel_test::Inflate(zlib, &error)) << parts.size() << " parts";
    EXPECT_EQ("", error) << parts.size() << " parts";
  }
}

TEST(PngFormat, Adler32OfTwoPartsJoinsInClosedForm) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 200; ++round) {
    Adler32 whole, first, second;
    // Lengths past the modulus too, where the second part's length wraps.
    const std::uint64_t firstLength = rng() % 3 == 0 ? 0 : rng() % 70000;
    const std::uint64_t secondLength = rng() % 3 == 0 ? 65521 + rng() % 100 : rng() % 70000;
    for (std::uint64_t i = 0; i < firstLength; ++i) {
      const auto byte = static_cast<std::uint8_t>(rng());
      whole.Add(byte), first.Add(byte);
      if (i % 4096 == 0) whole.Reduce(), first.Reduce();
    }
    for (std::uint64_t i = 0; i < secondLength; ++i) {
      const auto byte = static_cast<std::uint8_t>(rng() % 2 == 0 ? 255 : rng());
      whole.Add(byte), second.Add(byte);
      if (i % 4096 == 0) whole.Reduce(), second.Reduce();
    }
    ASSERT_EQ(whole.Value(), Adler32::Join(first.Value(), second.Value(), secondLength)) << "round " << round;
  }
}

}  // namespace
}  // namespace quarvel
