// /X over PNG images, inside the test process (portable: it runs on every
// target). The pixels come from real graphs that /E wrote as PNG; the files
// are then made again by the tests' own PNG builder in the forms other
// encoders give them, and damaged in one place at a time. Every accepted form
// must give the same text as /X of the graph's TGA; every refused one its
// exact message, exit status 1 and nothing in the folder.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "image/png_format.h"
#include "support/in_process_support.h"
#include "support/model_graph.h"
#include "support/png_builder.h"
#include "support/png_decoder.h"

namespace {

using namespace quarvel_test;

struct Outcome {
  int status;
  std::string output;
};

Outcome RunX(const std::vector<std::string>& args) {
  testing::internal::CaptureStdout();
  const int status = RunInProcess(args);
  return {status, testing::internal::GetCapturedStdout()};
}

std::string Text(const PngBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
PngBytes Bytes(const std::string& text) { return PngBytes(text.begin(), text.end()); }

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A graph that /E made twice, as TGA and as PNG, and what /X gives for the
// TGA: its text file and its report, the report's path in it as TEXT.
struct MadeGraph {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned stored = 0;
  std::vector<std::uint8_t> pixels;
  PngBytes png;
  std::string text;
  std::string report;

  // The rows that hold the value stream: the last of them.
  std::uint32_t LastStreamRow() const { return (64 * (1 + stored * width) - 1) / width; }
};

std::string ValueText(unsigned count, double scale) {
  std::string text;
  for (unsigned i = 0; i < count; ++i) text += std::to_string(scale * ((i * 7919) % 97) - 40.0 / (i + 1)) + "\n";
  return text;
}

class ExtractPng : public ScratchDirTest {
 protected:
  ExtractPng() : ScratchDirTest("quarvel-extract-png-") {}

  void SetUp() override {
    ScratchDirTest::SetUp();
    made_ = dir_ / "made";
    fs::create_directories(made_);
    work_ = dir_ / "work";
    fs::create_directories(work_);
  }

  std::string Made(const std::string& name) const { return (made_ / name).string(); }

  // mode 'E' or 'C', one or two value files of n values.
  MadeGraph MakeGraph(char mode, unsigned n, unsigned series, int height) {
    MadeGraph graph;
    const std::string tag =
        std::string(1, mode) + std::to_string(series) + "-" + std::to_string(n) + "x" + std::to_string(height);
    std::vector<std::string> args = {std::string("/") + mode, "", std::to_string(height)};
    for (unsigned s = 0; s < series; ++s) {
      const std::string values = Made(tag + "-" + std::to_string(s) + ".txt");
      Spill(values, ValueText(n, s == 0 ? 1.25 : -0.5));
      args.push_back(values);
    }
    args[1] = Made(tag + ".png");
    EXPECT_EQ(0, RunX(args).status) << "/E to PNG";
    args[1] = Made(tag + ".tga");
    EXPECT_EQ(0, RunX(args).status) << "/E to TGA";
    graph.png = Bytes(Slurp(Made(tag + ".png")));
    const DecodedPng decoded = DecodePng(graph.png);
    EXPECT_EQ("", decoded.error);
    graph.width = decoded.width;
    graph.height = decoded.height;
    graph.pixels = decoded.pixels;
    // The PNG holds the TGA's pixels: /X of the TGA says what /X of the PNG must.
    EXPECT_EQ(TgaPixels(Bytes(Slurp(Made(tag + ".tga")))), graph.pixels);
    graph.stored = mode == 'E' ? series : 0;
    if (graph.stored != 0) {
      const Outcome read = RunX({"/X", Made(tag + ".tga"), Made(tag + ".out")});
      EXPECT_EQ(0, read.status) << read.output;
      graph.text = Slurp(Made(tag + ".out"));
      graph.report = Replaced(read.output, Made(tag + ".out"), "TEXT");
    }
    return graph;
  }

  // /X of the bytes, written under `name` in a folder of their own: the
  // status, the report with the image's path as NAME and the text's as
  // TEXT, the text written, and whether the folder holds anything else.
  struct Extracted {
    int status;
    std::string report;
    bool textWritten;
    std::string text;
    std::vector<std::string> others;
  };
  // A refusal: its message, status 1, no text and nothing else left in
  // the folder.
  void ExpectRefused(const PngBytes& image, const std::string& message) {
    const Extracted got = Extract(image);
    EXPECT_EQ(1, got.status);
    EXPECT_EQ(message, got.report);
    EXPECT_FALSE(got.textWritten);
    EXPECT_EQ(std::vector<std::string>{}, got.others);
  }
  Extracted Extract(const PngBytes& image, const std::string& name = "image.png") {
    fs::remove_all(work_);
    fs::create_directories(work_);
    const std::string imagePath = (work_ / name).string();
    const std::string textPath = (work_ / "values.txt").string();
    Spill(imagePath, Text(image));
    const Outcome run = RunX({"/X", imagePath, textPath});
    Extracted got{run.status, Replaced(Replaced(run.output, textPath, "TEXT"), imagePath, "NAME"),
                  fs::exists(textPath), Slurp(textPath), {}};
    for (const std::string& entry : Names(work_)) {
      if (entry != name && entry != "values.txt") got.others.push_back(entry);
    }
    return got;
  }

  fs::path made_;
  fs::path work_;
};

// --- Every encoding of the picture's pixels reads as the TGA does.

TEST_F(ExtractPng, ReadsTheGraphInEveryEncodingOfItsPixels) {
  const std::vector<MadeGraph> graphs = {MakeGraph('E', 20, 1, 80), MakeGraph('E', 12, 2, 150)};
  // The six shades, in two orders, as 8-bit and 4-bit palettes; a palette
  // of all 256 grays, where each index is its own gray.
  const auto shades = ShadePalette({255, 254, 0, 1, 127, 128});
  const auto shuffled = ShadePalette({128, 1, 255, 127, 0, 254});
  std::vector<std::uint8_t> allGrays;
  for (unsigned g = 0; g < 256; ++g) allGrays.push_back(static_cast<std::uint8_t>(g));
  const PngChunk gama{"gAMA", {0, 1, 0x86, 0xA0}};
  const PngChunk text{"tEXt", Bytes(std::string("Comment\0made for the test", 25))};
  const PngChunk trns{"tRNS", {255, 255}};
  const PngChunk time{"tIME", {0x07, 0xE8, 1, 2, 3, 4, 5}};
  const PngChunk privateChunk{"quAk", {1, 2, 3}};
  // Palettes with entries that no pixel uses: a colour, a transparent gray.
  auto withColour = ShadePalette({255, 254, 0, 1, 127, 128});
  withColour.push_back({255, 0, 0});
  auto withTransparent = ShadePalette({255, 254, 0, 1, 127, 128, 200});
  const PngChunk lastTransparent{"tRNS", {255, 255, 255, 255, 255, 255, 0}};
  // A transparent gray or RGB colour that is no shade.
  const PngChunk grayKey{"tRNS", {0, 50}};
  const PngChunk grayKey16{"tRNS", {50, 50}};
  const PngChunk rgbKey{"tRNS", {0, 1, 0, 1, 0, 2}};

  struct Case {
    const char* name;
    PngRecipe recipe;
  };
  std::vector<Case> cases = {
      {"filter 0 on every row", {}},
      {"filter 1 (sub) on every row", {.filters = {1}}},
      {"filter 2 (up) on every row", {.filters = {2}}},
      {"filter 3 (average) on every row", {.filters = {3}}},
      {"filter 4 (Paeth) on every row", {.filters = {4}}},
      {"filters mixed row by row", {.filters = {4, 0, 3, 1, 2, 2, 4, 1}}},
      {"stored blocks", {.filters = {0, 2}, .level = 0}},
      {"IDAT chunks of 1 byte", {.filters = {3}, .idatPiece = 1}},
      {"IDAT chunks of 7 bytes", {.filters = {1, 4}, .idatPiece = 7}},
      {"IDAT chunks of 1000 bytes, stored blocks", {.level = 0, .idatPiece = 1000}},
      {"ancillary chunks before and after the IDATs",
       {.filters = {2}, .afterIhdr = {gama, text}, .beforeIdat = {privateChunk}, .afterIdat = {time, text}}},
      {"8-bit palette of the six shades", {.kind = PngKind::kPalette8, .palette = shades, .filters = {1}}},
      {"8-bit palette of every gray", {.kind = PngKind::kPalette8, .palette = ShadePalette(allGrays), .filters = {4}}},
      {"4-bit palette of the six shades", {.kind = PngKind::kPalette4, .palette = shades}},
      {"4-bit palette, other order, tRNS and IDATs of 3 bytes",
       {.kind = PngKind::kPalette4, .palette = shuffled, .filters = {2, 3}, .idatPiece = 3, .beforeIdat = {trns}}},
      {"8-bit palette with a colour no pixel uses", {.kind = PngKind::kPalette8, .palette = withColour}},
      {"8-bit palette with a transparent gray no pixel uses",
       {.kind = PngKind::kPalette8, .palette = withTransparent, .filters = {4}, .beforeIdat = {lastTransparent}}},
      {"8-bit gray, tRNS of a gray that is no shade", {.filters = {1, 4}, .beforeIdat = {grayKey}}},
      {"16-bit gray, filters mixed", {.kind = PngKind::kGray16, .filters = {4, 0, 3, 1, 2}, .beforeIdat = {grayKey16}}},
      {"gray and alpha, filters mixed, IDATs of 7 bytes",
       {.kind = PngKind::kGrayAlpha, .filters = {3, 4, 1, 2}, .idatPiece = 7}},
      {"gray and alpha at 16 bits", {.kind = PngKind::kGrayAlpha16, .filters = {4, 1}}},
      {"RGB, filters mixed, tRNS of a colour",
       {.kind = PngKind::kRgb, .filters = {1, 4, 3, 2}, .beforeIdat = {rgbKey}}},
      {"RGB at 16 bits, IDATs of 1000 bytes", {.kind = PngKind::kRgb16, .filters = {3, 4}, .idatPiece = 1000}},
      {"RGBA, filters mixed, stored blocks", {.kind = PngKind::kRgba, .filters = {4, 2, 1}, .level = 0}},
      {"RGBA at 16 bits, IDATs of 5 bytes", {.kind = PngKind::kRgba16, .filters = {2, 4, 3}, .idatPiece = 5}},
  };
  for (const MadeGraph& graph : graphs) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(std::to_string(graph.stored) + " series, " + c.name);
      const PngBytes png = BuildPng(graph.width, graph.height, graph.pixels, c.recipe);
      // The builder's file holds the same pixels for the tests' own reader
      // (which reads 8-bit gray only).
      if (c.recipe.kind == PngKind::kGray8) {
        EXPECT_EQ(graph.pixels, DecodePng(png).pixels);
      }
      // The file's name has no say: the signature decides.
      const Extracted got = Extract(png, i % 2 == 0 ? "image.png" : "image.tga");
      EXPECT_EQ(0, got.status) << got.report;
      EXPECT_EQ(graph.report, got.report);
      EXPECT_EQ(graph.text, got.text);
      EXPECT_EQ(std::vector<std::string>{}, got.others);
    }
    SCOPED_TRACE(std::to_string(graph.stored) + " series, as /E wrote it");
    const Extracted got = Extract(graph.png);
    EXPECT_EQ(0, got.status) << got.report;
    EXPECT_EQ(graph.text, got.text);
  }
}

// The values are in the IDATs before a sync flush after the last row that
// holds them: what comes after those chunks is never read, so no damage
// there matters, while the chunk that ends the values is read whole.
TEST_F(ExtractPng, ReadsNoFurtherThanTheChunkThatEndsTheValues) {
  const MadeGraph graph = MakeGraph('E', 12, 2, 150);
  ASSERT_LT(graph.LastStreamRow() + 3, graph.height);
  const PngBytes png = BuildPng(graph.width, graph.height, graph.pixels,
                                {.filters = {4}, .newIdatAfterRow = static_cast<int>(graph.LastStreamRow())});
  std::vector<ChunkPlace> idats;
  for (const ChunkPlace& chunk : ChunksOf(png)) {
    if (chunk.type == "IDAT") idats.push_back(chunk);
  }
  ASSERT_EQ(2u, idats.size());
  const ChunkPlace& first = idats[0];
  const ChunkPlace& second = idats[1];
  const auto upTo = [&](std::size_t end) { return PngBytes(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(end)); };
  const auto flipped = [&](std::size_t at) {
    PngBytes bytes = png;
    bytes[at] ^= 0x80;
    return bytes;
  };
  PngBytes iendAfterFirst = upTo(first.end());
  const PngBytes iend(png.end() - 12, png.end());
  iendAfterFirst.insert(iendAfterFirst.end(), iend.begin(), iend.end());
  PngBytes secondOutOfSequence = WithChunkAt(png, second.offset, {"tEXt", Bytes("Comment")});
  PngBytes unknownCritical = WithChunkAt(png, second.offset, {"QUAK", {}});

  struct Case {
    const char* name;
    PngBytes image;
  };
  const Case accepted[] = {
      {"file ends after the first IDAT", upTo(first.end())},
      {"file ends inside the second IDAT", upTo(second.data() + second.length / 2)},
      {"second IDAT damaged", flipped(second.data() + 1)},
      {"second IDAT's length past 2^31", flipped(second.offset)},
      {"IEND after the first IDAT", iendAfterFirst},
      {"another chunk between the IDATs", secondOutOfSequence},
      {"unknown critical chunk between the IDATs", unknownCritical},
  };
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.name);
    const Extracted got = Extract(c.image);
    EXPECT_EQ(0, got.status) << got.report;
    EXPECT_EQ(graph.report, got.report);
    EXPECT_EQ(graph.text, got.text);
  }
  struct Refused {
    const char* name;
    PngBytes image;
    const char* message;
  };
  const Refused refused[] = {
      {"file ends inside the first IDAT's CRC", upTo(first.end() - 1), "\nError: PNG image NAME is cut short\n\n"},
      {"first IDAT's CRC damaged", flipped(first.end() - 1), "\nError: PNG image NAME is damaged (bad checksum)\n\n"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    ExpectRefused(c.image, c.message);
  }
}

// The file with its IDAT chunks made again from pieces of the zlib stream,
// one IDAT chunk each.
PngBytes WithIdats(const PngBytes& png, const std::vector<PngBytes>& pieces) {
  std::vector<ChunkPlace> idats;
  for (const ChunkPlace& chunk : ChunksOf(png)) {
    if (chunk.type == "IDAT") idats.push_back(chunk);
  }
  PngBytes out(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(idats.front().offset));
  PngBytes tail(png.begin() + static_cast<std::ptrdiff_t>(idats.back().end()), png.end());
  for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) tail = WithChunkAt(tail, 0, {"IDAT", *piece});
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Where the stored values may reach the last row (two series of its width
// fill it: 64 x 129 pixels for 64 values), the zlib stream is read to its
// end and its Adler-32 checked, whatever the IDAT chunks and wherever the
// 64 KB that /X reads at a time end; one row taller, the stream is not read
// past the values' rows. One series in a picture that two could fill is
// checked as well: the height alone decides.
TEST_F(ExtractPng, ChecksTheAdler32ExactlyWhereTheValuesMayReachTheLastRow) {
  const MadeGraph fills = MakeGraph('E', 64, 2, 129);
  const MadeGraph taller = MakeGraph('E', 64, 2, 130);
  const MadeGraph oneSeries = MakeGraph('E', 20, 1, 80);
  ASSERT_EQ(fills.height - 1, fills.LastStreamRow());
  ASSERT_EQ(taller.height - 2, taller.LastStreamRow());

  // The stream's pieces: all of it but the Adler-32, and the Adler-32,
  // right or wrong.
  struct Stream {
    PngBytes png;
    PngBytes body;
    PngBytes adler;
    PngBytes wrong;
  };
  const auto streamOf = [](const MadeGraph& graph, const PngRecipe& recipe) {
    Stream s{BuildPng(graph.width, graph.height, graph.pixels, recipe), {}, {}, {}};
    const PngBytes zlib = ZlibStreamOf(s.png);
    s.body.assign(zlib.begin(), zlib.end() - 4);
    s.adler.assign(zlib.end() - 4, zlib.end());
    s.wrong = s.adler;
    s.wrong[3] ^= 0x01;
    return s;
  };
  const auto joined = [](const PngBytes& body, const PngBytes& adler) {
    PngBytes zlib = body;
    zlib.insert(zlib.end(), adler.begin(), adler.end());
    return zlib;
  };
  const Stream f = streamOf(fills, {.filters = {4}});
  const Stream tallerStream = streamOf(taller, {.filters = {4}});
  const Stream oneSeriesStream = streamOf(oneSeries, {.filters = {2}});

  // Stored blocks, and a tEXt chunk before the IDAT chunk that puts the end
  // of the last row's bytes at the end of the first 64 KB of the file.
  const Stream stored = streamOf(fills, {.level = 0});
  const PartialInflate rows = InflateUntil(joined(stored.body, stored.adler), (fills.width + 1) * fills.height);
  ASSERT_EQ(stored.body.size(), rows.consumed) << "the Adler-32 right after the last row's bytes";
  const std::size_t lastRowEnd = FirstChunk(stored.png, "IDAT").data() + rows.consumed;
  constexpr std::size_t kReadBuffer = 65536;
  ASSERT_LT(lastRowEnd + 12 + 9, kReadBuffer);
  std::string comment("Comment\0", 8);
  comment.resize(kReadBuffer - lastRowEnd - 12, 'x');
  const auto atBufferEnd = [&](const PngBytes& adler) {
    const PngBytes png = WithIdats(stored.png, {joined(stored.body, adler)});
    return WithChunkAt(png, FirstChunk(png, "IDAT").offset, {"tEXt", Bytes(comment)});
  };

  struct Case {
    const char* name;
    const MadeGraph& graph;
    PngBytes image;
    bool accepted;
  };
  const Case cases[] = {
      {"right Adler-32 in an IDAT chunk of its own", fills, WithIdats(f.png, {f.body, f.adler}), true},
      {"right Adler-32 after the first 64 KB", fills, atBufferEnd(stored.adler), true},
      {"wrong Adler-32 in the one IDAT chunk", fills, WithIdats(f.png, {joined(f.body, f.wrong)}), false},
      {"wrong Adler-32 in an IDAT chunk of its own", fills, WithIdats(f.png, {f.body, f.wrong}), false},
      {"wrong Adler-32 after the first 64 KB", fills, atBufferEnd(stored.wrong), false},
      {"no Adler-32", fills, WithIdats(f.png, {f.body}), false},
      {"half an Adler-32", fills, WithIdats(f.png, {joined(f.body, {f.adler[0], f.adler[1]})}), false},
      {"one series, wrong Adler-32 in an IDAT chunk of its own", oneSeries,
       WithIdats(oneSeriesStream.png, {oneSeriesStream.body, oneSeriesStream.wrong}), false},
      {"one row taller, wrong Adler-32 in an IDAT chunk of its own", taller,
       WithIdats(tallerStream.png, {tallerStream.body, tallerStream.wrong}), true},
      {"one row taller, no Adler-32", taller, WithIdats(tallerStream.png, {tallerStream.body}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.accepted) {
      ExpectRefused(c.image, "\nError: PNG image NAME is damaged (bad compressed data)\n\n");
      continue;
    }
    const Extracted got = Extract(c.image);
    EXPECT_EQ(0, got.status) << got.report;
    EXPECT_EQ(c.graph.report, got.report);
    EXPECT_EQ(c.graph.text, got.text);
  }
}

// A zlib stream that zlib itself refuses: the first block's type made 3.
PngBytes WithBlockType3(const PngBytes& zlib) {
  PngBytes bad = zlib;
  bad[2] |= 0x06;
  return bad;
}

bool ZlibRefuses(const PngBytes& zlib, std::size_t rawSize) {
  std::vector<Bytef> out(rawSize + 1);
  uLongf size = static_cast<uLongf>(out.size());
  return uncompress(out.data(), &size, zlib.data(), static_cast<uLong>(zlib.size())) == Z_DATA_ERROR;
}

TEST_F(ExtractPng, RefusesDamagedAndForeignPngsWithTheirMessage) {
  const MadeGraph graph = MakeGraph('E', 20, 1, 80);
  const MadeGraph plain = MakeGraph('C', 20, 1, 80);
  const PngBytes& good = graph.png;
  const ChunkPlace ihdr = FirstChunk(good, "IHDR");
  const ChunkPlace idat = FirstChunk(good, "IDAT");
  ASSERT_EQ(8u, ihdr.offset);
  ASSERT_EQ(idat.end() + 12, good.size()) << "one IDAT, then IEND";

  const auto cut = [&](std::size_t size) { return PngBytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size)); };
  const auto flipped = [&](std::size_t at, bool fixCrc, const ChunkPlace& chunk) {
    PngBytes bytes = good;
    bytes[at] ^= 0x01;
    if (fixCrc) FixCrc(&bytes, chunk);
    return bytes;
  };
  // An IHDR field set, its CRC made right again.
  const auto withIhdr = [&](std::size_t field, std::vector<std::uint8_t> value) {
    PngBytes bytes = good;
    std::copy(value.begin(), value.end(), bytes.begin() + static_cast<std::ptrdiff_t>(ihdr.data() + field));
    FixCrc(&bytes, ihdr);
    return bytes;
  };
  const auto built = [&](const PngRecipe& recipe) { return BuildPng(graph.width, graph.height, graph.pixels, recipe); };
  const auto builtFrom = [&](std::uint32_t height, std::vector<std::uint8_t> pixels, const PngRecipe& recipe = {}) {
    pixels.resize(std::size_t{graph.width} * height);
    return BuildPng(graph.width, height, pixels, recipe);
  };

  // The IDAT's zlib stream with the first block's type made 3: zlib itself
  // must refuse it.
  PngBytes badBlock = good;
  {
    const PngBytes zlib = WithBlockType3(ZlibStreamOf(good));
    ASSERT_TRUE(ZlibRefuses(zlib, (graph.width + 1) * graph.height));
    std::copy(zlib.begin(), zlib.end(), badBlock.begin() + static_cast<std::ptrdiff_t>(idat.data()));
    FixCrc(&badBlock, idat);
  }
  // The rows of the first two rows only, under an IHDR that says 80: the
  // zlib stream ends before the stream's rows.
  PngBytes shortStream = builtFrom(2, graph.pixels);
  {
    const ChunkPlace shortIhdr = FirstChunk(shortStream, "IHDR");
    quarvel::PutBigEndian32(&shortStream[shortIhdr.data() + 4], graph.height);
    FixCrc(&shortStream, shortIhdr);
  }
  // The stream's count made 3.
  std::vector<std::uint8_t> countThree = graph.pixels;
  for (unsigned j = 0; j < 64; ++j) countThree[j] = StreamBit(3.0, j) ? 254 : 255;
  // Too few rows for one series of 20 values: 64 x 21 pixels needed, 20 x 60 there.
  const PngBytes tooSmall = builtFrom(60, graph.pixels);
  std::vector<std::uint8_t> notAShade = graph.pixels;
  notAShade[100] = 2;
  // IDATs of 16 bytes, IEND after the second; and an ancillary chunk there.
  const PngBytes pieces = built({.idatPiece = 16});
  const ChunkPlace thirdIdat = [&] {
    std::vector<ChunkPlace> idats;
    for (const ChunkPlace& chunk : ChunksOf(pieces)) {
      if (chunk.type == "IDAT") idats.push_back(chunk);
    }
    return idats.at(2);
  }();
  PngBytes iendEarly(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(thirdIdat.offset));
  iendEarly.insert(iendEarly.end(), pieces.end() - 12, pieces.end());
  PngBytes hugeLength = WithChunkAt(good, idat.offset, {"tEXt", {}});
  quarvel::PutBigEndian32(&hugeLength[idat.offset], 0x80000000u);
  PngBytes shortPlte = built({.kind = PngKind::kPalette8, .palette = ShadePalette({255, 254, 0, 1, 127, 128})});
  {
    const ChunkPlace plte = FirstChunk(shortPlte, "PLTE");
    shortPlte = WithChunkAt(WithoutChunk(shortPlte, plte), plte.offset, {"PLTE", {0, 0, 0, 1, 1, 1, 255}});
  }
  // Pixel 5 of row 0, in the count: one byte of its samples changed.
  const std::uint8_t gray5 = graph.pixels[5];
  const auto changed = [&](PngKind kind, std::size_t byte, std::uint8_t value, const PngRecipe& more = {}) {
    PngRecipe recipe = more;
    recipe.kind = kind;
    recipe.changes = {{0, byte, value}};
    return built(recipe);
  };
  auto colourPalette = ShadePalette({255, 254, 0, 1, 127, 128});
  colourPalette.push_back({gray5, gray5, static_cast<std::uint8_t>(gray5 ^ 1)});
  const auto shades = ShadePalette({255, 254, 0, 1, 127, 128});
  std::vector<std::uint8_t> alphas(shades.size(), 255);
  alphas[std::find(shades.begin(), shades.end(), std::array<std::uint8_t, 3>{gray5, gray5, gray5}) - shades.begin()] =
      254;
  // Pictures of fewer than the 64 pixels of a count, sound but for what a
  // name says; their IDAT chunks are never read.
  const auto small = [](std::uint32_t width, std::uint32_t height, const PngRecipe& recipe = {}) {
    return BuildPng(width, height, std::vector<std::uint8_t>(std::size_t{width} * height, 255), recipe);
  };
  const PngBytes small4x4 = small(4, 4);
  PngBytes small4x4BadIdat = small4x4;
  small4x4BadIdat[FirstChunk(small4x4, "IDAT").end() - 1] ^= 0x01;
  PngBytes small2x2BadIhdr = small(2, 2);
  small2x2BadIhdr[ihdr.end() - 1] ^= 0x01;

  const std::string cutShort = "\nError: PNG image NAME is cut short\n\n";
  const std::string notGray = "\nError: PNG image NAME is not 8-bit grayscale\n\n";
  const std::string badChecksum = "\nError: PNG image NAME is damaged (bad checksum)\n\n";
  const std::string badData = "\nError: PNG image NAME is damaged (bad compressed data)\n\n";
  const std::string badChunks = "\nError: PNG image NAME is damaged (chunks missing or out of order)\n\n";
  const std::string badHeader = "\nError: invalid header input file NAME\n\n";
  const std::string badFormat = "\nError: invalid input file format\n\n";
  const std::string tooSmallMessage = "\nError: PNG image NAME is too small for its stored values\n\n";

  struct Case {
    const char* name;
    PngBytes image;
    std::string message;
  };
  const Case cases[] = {
      // Five bytes are no PNG signature: read as a TGA, whose header they cut.
      {"cut inside the signature", cut(5), badHeader},
      {"cut after the signature", cut(8), cutShort},
      {"cut inside IHDR", cut(20), cutShort},
      {"cut after IHDR", cut(ihdr.end()), cutShort},
      {"cut inside the IDAT's type", cut(idat.offset + 6), cutShort},
      {"cut inside the IDAT's data", cut(idat.data() + idat.length / 2), cutShort},
      {"cut inside the IDAT's CRC", cut(idat.end() - 2), cutShort},
      {"IHDR's CRC damaged", flipped(ihdr.end() - 1, false, ihdr), badChecksum},
      {"a byte of the IDAT flipped", flipped(idat.data() + 10, false, idat), badChecksum},
      {"zlib header byte flipped, CRC fixed", flipped(idat.data(), true, idat), badData},
      {"deflate block type 3, CRC fixed", badBlock, badData},
      {"zlib stream ends before the values' rows", shortStream, badData},
      {"filter byte 5", built({.filters = {5}}), badData},
      {"4-bit gray", built({.kind = PngKind::kGray4}), notGray},
      // A pixel of the values that is no gray of ours.
      {"RGB, a pixel's green not its red", changed(PngKind::kRgb, 3 * 5 + 1, gray5 ^ 1), badFormat},
      {"RGBA, a pixel's blue not its red", changed(PngKind::kRgba, 4 * 5 + 2, gray5 ^ 0x80), badFormat},
      {"RGBA, a pixel's alpha 254", changed(PngKind::kRgba, 4 * 5 + 3, 254), badFormat},
      {"gray and alpha at 16 bits, a pixel's alpha 65534", changed(PngKind::kGrayAlpha16, 4 * 5 + 3, 254), badFormat},
      {"16-bit gray, a sample not a multiple of 257", changed(PngKind::kGray16, 2 * 5 + 1, gray5 ^ 1), badFormat},
      {"RGB at 16 bits, a sample not a multiple of 257", changed(PngKind::kRgb16, 6 * 5 + 4, gray5 ^ 1), badFormat},
      {"a pixel whose palette entry has a colour",
       changed(PngKind::kPalette8, 5, 6, {.palette = colourPalette}), badFormat},
      {"a pixel whose palette entry is not opaque",
       built({.kind = PngKind::kPalette8, .palette = shades, .beforeIdat = {{"tRNS", alphas}}}), badFormat},
      {"8-bit gray, tRNS of a shade", built({.beforeIdat = {{"tRNS", {0, gray5}}}}), badFormat},
      {"interlaced", built({.interlaced = true}), "\nError: PNG image NAME is interlaced\n\n"},
      {"width 1", withIhdr(0, {0, 0, 0, 1}), badHeader},
      {"width 65536", withIhdr(0, {0, 1, 0, 0}), badHeader},
      {"height 1", withIhdr(4, {0, 0, 0, 1}), badHeader},
      {"height 65536", withIhdr(4, {0, 1, 0, 0}), badHeader},
      {"compression method 1", withIhdr(10, {1}), badHeader},
      {"filter method 1", withIhdr(11, {1}), badHeader},
      {"interlace method 2", withIhdr(12, {2}), badHeader},
      {"IHDR not first", WithChunkAt(good, 8, {"tEXt", Bytes("Comment")}), badChunks},
      {"no IDAT", WithoutChunk(good, idat), badChunks},
      {"palette without PLTE", built({.kind = PngKind::kPalette8}), badChunks},
      {"PLTE of 7 bytes", shortPlte, badChunks},
      {"IEND before the values' IDATs end", iendEarly, badChunks},
      {"an ancillary chunk between the values' IDATs", WithChunkAt(pieces, thirdIdat.offset, {"tEXt", Bytes("x")}),
       badChunks},
      {"an unknown critical chunk", WithChunkAt(good, idat.offset, {"QUAK", {}}), badChunks},
      {"a chunk length of 2^31", hugeLength, badChunks},
      {"a pixel that is no shade", builtFrom(graph.height, notAShade), badFormat},
      {"a palette index past the palette's end",
       built({.kind = PngKind::kPalette4, .palette = ShadePalette({255, 0, 1})}), badFormat},
      {"count 3", builtFrom(graph.height, countThree), badFormat},
      {"too small for its count", tooSmall, tooSmallMessage},
      {"2x2", small(2, 2), tooSmallMessage},
      {"4x4", small4x4, tooSmallMessage},
      {"2x31", small(2, 31), tooSmallMessage},
      {"2x2, 1-bit palette", small(2, 2, {.kind = PngKind::kPalette1, .palette = ShadePalette({255, 0})}),
       tooSmallMessage},
      {"4x4, IDAT's CRC damaged", small4x4BadIdat, tooSmallMessage},
      {"4x4, cut inside the IDAT", PngBytes(small4x4.begin(), small4x4.end() - 20), tooSmallMessage},
      {"2x2, IHDR's CRC damaged", small2x2BadIhdr, badChecksum},
      {"nothing stored (/C)", plain.png, "\nError: no data stored in image\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRefused(c.image, c.message);
  }
}

}  // namespace
