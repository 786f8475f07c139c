// The /X run through the real program: values stored by /E come back bit for
// bit, hand-built images are refused with the right message, and nothing
// already on disk at the output path is ever replaced.
#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/test_support.h"

namespace quarvel_test {
namespace {

// --- An encoder of our own, so that a writer fault cannot hide a reader
// fault: 64 shades per double, packed into run-length packets.

constexpr unsigned PatternBit(unsigned j) { return 8 * (7 - j / 8) + j % 8; }

// Copies the double's bytes into an integer, so the pattern keeps every bit, including the sign of
// -0.0 and the bits of a NaN, which a numeric conversion would not.
std::uint64_t Pattern(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// The three shades that stand for a one bit: each is the neighbour Shades picks for one of the
// plain shades 255, 127 and 0.
bool CarriesOne(std::uint8_t shade) { return shade == 254 || shade == 128 || shade == 1; }

// Gives each double 64 pixels: a zero bit is the plain shade and a one bit its neighbour, which is
// 254 for white and plain + 1 otherwise, so 127 gives 128 and 0 gives 1.
std::vector<std::uint8_t> Shades(const std::vector<double>& stream, std::uint8_t plain = 255) {
  const std::uint8_t one = plain == 255 ? 254 : static_cast<std::uint8_t>(plain + 1);
  std::vector<std::uint8_t> pixels;
  for (double value : stream) {
    // Pixel j takes pattern bit PatternBit(j): pixels 0 to 7 are bits 56 to 63, the top byte from
    // its lowest bit, then 48 to 55 and so on; for 1.0, whose top bytes are 0x3F and 0xF0, pixels
    // 0 to 5 and 12 to 15 are ones.
    for (unsigned j = 0; j < 64; ++j) pixels.push_back((Pattern(value) >> PatternBit(j)) & 1 ? one : plain);
  }
  return pixels;
}

// Writes only run packets of two bytes, a count byte 0x7F + run and then the shade, with runs
// capped at 128; 130 white pixels become 0xFF 255 then 0x81 255, and after the 18-byte header
// every count byte sits at an even offset.
std::string Packets(const std::vector<std::uint8_t>& pixels) {
  std::string bytes;
  for (std::size_t i = 0; i < pixels.size();) {
    std::size_t run = 1;
    while (i + run < pixels.size() && run < 128 && pixels[i + run] == pixels[i]) ++run;
    bytes += static_cast<char>(0x7F + run);
    bytes += static_cast<char>(pixels[i]);
    i += run;
  }
  return bytes;
}

// Builds the header the reader accepts: type 11 at byte 2, width and height little endian in bytes
// 12 to 15, 8 bits a pixel at byte 16, descriptor 0x20 at byte 17, all other bytes zero. Width 500
// (0x1F4) puts 0xF4 in byte 12 and 0x01 in byte 13.
std::string Header(unsigned width, unsigned height) {
  std::string header(18, '\0');
  header[2] = 11;
  header[12] = static_cast<char>(width & 0xFF);
  header[13] = static_cast<char>(width >> 8);
  header[14] = static_cast<char>(height & 0xFF);
  header[15] = static_cast<char>(height >> 8);
  header[16] = 8;
  header[17] = 0x20;
  return header;
}

// The packets cover only the stream, not width times height pixels, so the image ends right after
// the last double; the height only goes into the header.
std::string Image(unsigned width, const std::vector<double>& stream, std::uint8_t plain = 255,
                  unsigned height = 200) {
  return Header(width, height) + Packets(Shades(stream, plain));
}

// Takes a by value, so the caller's vector is left as it was and the joined copy is returned.
std::vector<double> Concat(std::vector<double> a, const std::vector<double>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The text the run must write: "%lf" per value, one blank between columns.
std::string Lines(const std::vector<double>& s1, const std::vector<double>& s2 = {}) {
  std::string text;
  // Room for two "%lf" fields of the largest magnitude, over 300 characters each, plus the blank
  // and the newline.
  char line[800];
  for (std::size_t i = 0; i < s1.size(); ++i) {
    // With no second series each line has one column; otherwise s2 is indexed beside s1 and must
    // be at least as long.
    if (s2.empty()) {
      std::snprintf(line, sizeof line, "%lf\n", s1[i]);
    } else {
      std::snprintf(line, sizeof line, "%lf %lf\n", s1[i], s2[i]);
    }
    text += line;
  }
  return text;
}

// The whole standard output of a successful run: values per series, number of columns and the
// output path.
std::string Summary(std::size_t width, int columns, const std::string& output) {
  return "\nNumber of values: " + std::to_string(width) + "\nNumber of columns: " + std::to_string(columns) +
         "\n\nFile " + output + " created.\n\n";
}

// Puts the path in place of the first "%s"; a message without one comes back unchanged, so one
// helper serves every error text.
std::string WithPath(std::string message, const std::string& path) {
  const std::size_t at = message.find("%s");
  if (at != std::string::npos) message.replace(at, 2, path);
  return message;
}

// The conversion is not checked: every text in the cases is a valid number, and the double strtod
// returns is the one the bit comparison later expects.
std::vector<double> Parse(const std::vector<std::string>& texts) {
  std::vector<double> values;
  for (const std::string& text : texts) values.push_back(std::strtod(text.c_str(), nullptr));
  return values;
}

// One value per line, as these tests write the input files for /E and /C.
std::string Joined(const std::vector<std::string>& texts) {
  std::string text;
  for (const std::string& t : texts) text += t + "\n";
  return text;
}

// Long texts compared without printing them whole: the sizes and where they
// first differ.
::testing::AssertionResult SameText(const std::string& expected, const std::string& actual) {
  if (expected == actual) return ::testing::AssertionSuccess();
  // Stops at the first unequal byte or at the end of the shorter text, so a text that is a prefix
  // of the other reports the prefix's length; 24 bytes from there are shown from each side.
  std::size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
  return ::testing::AssertionFailure() << "sizes " << expected.size() << " and " << actual.size()
                                       << ", first difference at byte " << at << ": expected \""
                                       << expected.substr(at, 24) << "\", got \"" << actual.substr(at, 24) << "\"";
}

// Expected standard output of refused runs; kBadHeader and kExists carry "%s", which WithPath
// fills with the image or output path.
const char kNoData[] = "\nError: no data stored in image\n\n";
const char kBadFormat[] = "\nError: invalid input file format\n\n";
const char kCannotRead[] = "\nError: cannot read input file\n\n";
const char kBadHeader[] = "\nError: invalid header input file %s\n\n";
const char kExists[] = "\nError: output file %s already exists\n\n";
const char kNoMemory[] = "\nError: cannot allocate enough memory\n\n";

// --- Round trips through /E.

TEST(ExtractRoundTrip, ValuesComeBackAsTextAndBitForBit) {
  struct Case {
    const char* name;
    std::vector<std::string> series1, series2;
  };
  // Several values print the same after "%lf" whatever their low bits: 1.23456789 prints as
  // 1.234568 and 4.9e-324 as 0.000000, so only the pixel check below shows that they were stored
  // exactly.
  const Case cases[] = {
      {"one series, signs and notations", {"-3.5", "-0.0", "1e-3", "2.5E+10", "1.23456789", "2"}, {}},
      {"one series, largest magnitude", {"1.7976931348623157e308", "0", "-4.9e-324"}, {}},
      {"one series, largest negative", {"0", "-1.7976931348623157e308", "4.9e-324"}, {}},
      {"two series", {"1e308", "0", "4.9e-324", "-7"}, {"-2", "1.23456789", "-0.0", "2.5E+10"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::vector<double> s1 = Parse(c.series1);
    const std::vector<double> s2 = Parse(c.series2);
    const unsigned n = static_cast<unsigned>(s1.size());
    const unsigned k = s2.empty() ? 1 : 2;
    // The least height that can carry the stream, so that it ends in the last rows.
    const unsigned height = (64 * (k * n + 1) + n - 1) / n;
    // For six values in one series the stream is 7 doubles, 448 pixels, so (448 + 5) / 6 = 75
    // rows; for four values in two series it is 9 doubles, 576 pixels, and (576 + 3) / 4 = 144
    // rows, filled exactly.
    std::vector<std::string> create = {"/E", dir / "g.tga", std::to_string(height), dir.Write("a.txt", Joined(c.series1))};
    if (k == 2) create.push_back(dir.Write("b.txt", Joined(c.series2)));
    // If /E fails, the ASSERT ends this case and prints the run's output, since there is no image
    // to extract.
    const RunResult made = quarvel_test::Run(create);
    ASSERT_EQ(0, made.status) << made.out;

    const RunResult got = quarvel_test::Run({"/X", dir / "g.tga", dir / "v.txt"});
    EXPECT_EQ(0, got.status);
    EXPECT_EQ(Summary(n, static_cast<int>(k), dir / "v.txt"), got.out);
    EXPECT_EQ(Lines(s1, s2), ReadFile(dir / "v.txt"));

    // The image itself must hold the exact doubles: count, series 1, series 2.
    const std::vector<double> stream = Concat(Concat({static_cast<double>(k)}, s1), s2);
    // Reads the stored bits without using /X: pixel 64 * d + j gives bit PatternBit(j) of double
    // d, taking any of the three one shades as a one.
    const std::vector<std::uint8_t> pixels = ExpandPackets(ReadBytes(dir / "g.tga"));
    // Keeps the indexing below inside the pixels: at least 64 of them for each stored double.
    ASSERT_GE(pixels.size(), 64 * stream.size());
    for (std::size_t d = 0; d < stream.size(); ++d) {
      std::uint64_t bits = 0;
      for (unsigned j = 0; j < 64; ++j) {
        if (CarriesOne(pixels[64 * d + j])) bits |= std::uint64_t{1} << PatternBit(j);
      }
      EXPECT_EQ(Pattern(stream[d]), bits) << "double " << d;
    }
  }
}

// --- Hand-built images.

TEST(ExtractImage, AcceptsWhatTheFormatAllowsAndReadsNoFurtherThanTheStream) {
  const std::vector<double> s1 = {1.5, -2.0, 0.25};
  // Zeros make long runs: one packet covers the tail of the count and the
  // head of series 1, a full 128-pixel one the end of series 1 and the start
  // of series 2.
  const std::vector<double> z1 = {0.0, 3.0, 0.0};
  const std::vector<double> z2 = {0.0, -0.0, 5e-324};
  // The count 2.0 heads the stream, so z1 and z2 are read as two series of three values.
  const std::string spanning = Image(3, Concat(Concat({2.0}, z1), z2));
  bool fullPacket = false;
  // Steps two bytes at a time from the end of the header, so it visits only count bytes; 0xFF
  // there is a run of 128.
  for (std::size_t i = 18; i < spanning.size(); i += 2) fullPacket |= static_cast<std::uint8_t>(spanning[i]) == 0xFF;
  ASSERT_TRUE(fullPacket) << "no 128-pixel packet to span the series";
  struct Case {
    const char* name;
    std::string image;
    std::string text;
  };
  // Each case must succeed with its text: a height of 0, plain shades 0 or 127 instead of 255, and
  // trailing bytes that would be refused inside the stream, a raw packet byte and shades outside
  // the six, all leave the values intact.
  const Case cases[] = {
      {"height 0", Image(3, Concat({1.0}, s1), 255, 0), Lines(s1)},
      {"black trace shades", Image(3, Concat({1.0}, s1), 0), Lines(s1)},
      {"gray trace shades", Image(3, Concat({1.0}, s1), 127), Lines(s1)},
      {"raw packet and bad shade after the stream", Image(3, Concat({1.0}, s1)) + "\x05\x02\x80\x7E", Lines(s1)},
      {"packets across doubles and series", spanning, Lines(z1, z2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const RunResult got = quarvel_test::Run({"/X", dir.Write("g.tga", c.image), dir / "v.txt"});
    EXPECT_EQ(0, got.status) << got.out;
    EXPECT_EQ(c.text, ReadFile(dir / "v.txt"));
  }
}

TEST(ExtractImage, RefusesDamagedImagesWithTheirMessage) {
  const std::vector<double> stream = {1.0, 1.5, -2.0, 0.25};
  // good holds count 1.0 and three values, 256 pixels in two-byte packets, so even offsets from 18
  // are count bytes and odd ones are shades; (good.size() / 2) | 1 is always odd and so picks a
  // shade near the middle.
  const std::string good = Image(3, stream);
  // Copies good and overwrites one byte, so each case differs from a valid image in that byte
  // alone.
  const auto withByte = [&](std::size_t offset, int value) {
    std::string image = good;
    image[offset] = static_cast<char>(value);
    return image;
  };
  // Six values follow each count, enough for two series of width 3, so only the count decides the
  // outcome.
  const auto withCount = [](double count) { return Image(3, {count, 1, 2, 3, 4, 5, 6}); };
  const double inf = std::numeric_limits<double>::infinity();

  struct Case {
    std::string name;
    std::string image;
    std::string message;
  };
  // Counts split two ways: 1.5, 3.0, +inf and NaN give kBadFormat, while each count below 1 here,
  // including one just under 1 and -0.0, gives kNoData. The 20-byte cut keeps the header and one
  // packet, 1.0's first six one pixels, and stops there.
  std::vector<Case> cases = {
      {"empty file", "", kBadHeader},
      {"5 bytes", good.substr(0, 5), kBadHeader},
      {"17 bytes", good.substr(0, 17), kBadHeader},
      {"width 0", withByte(12, 0), kBadHeader},
      {"width 1", withByte(12, 1), kBadHeader},
      {"image type 10", withByte(2, 10), kBadHeader},
      {"image type 3", withByte(2, 3), kBadHeader},
      {"depth 16", withByte(16, 16), kBadHeader},
      {"descriptor 0", withByte(17, 0), kBadHeader},
      {"descriptor 0x28", withByte(17, 0x28), kBadHeader},
      {"raw packet first", withByte(18, 0x7F), kBadFormat},
      {"raw packet last", withByte(good.size() - 2, 0x00), kBadFormat},
      {"pixel 2", withByte(19, 2), kBadFormat},
      {"pixel 126", withByte(good.size() - 1, 126), kBadFormat},
      {"pixel 253", withByte((good.size() / 2) | 1, 253), kBadFormat},
      {"ends after the header", good.substr(0, 18), kCannotRead},
      {"ends inside a packet", good.substr(0, good.size() - 1), kCannotRead},
      {"ends between packets", good.substr(0, good.size() - 2), kCannotRead},
      {"ends between packets of the count", Image(3, {1.0}).substr(0, 20), kCannotRead},
      {"count 1.5", withCount(1.5), kBadFormat},
      {"count 3.0", withCount(3.0), kBadFormat},
      {"count +inf", withCount(inf), kBadFormat},
      {"count NaN", withCount(std::nan("")), kBadFormat},
      {"count 0.0", withCount(0.0), kNoData},
      {"count just below 1", withCount(std::nextafter(1.0, 0.0)), kNoData},
      {"count -1.0", withCount(-1.0), kNoData},
      {"count -0.0", withCount(-0.0), kNoData},
      {"count -inf", withCount(-inf), kNoData},
  };
  // Eight bits a pixel and nothing else, below as above.
  for (int depth : {0, 1, 7, 9, 15, 24, 32, 255}) {
    cases.push_back({"depth " + std::to_string(depth), withByte(16, depth), kBadHeader});
  }
  // Byte 2 is the type and bytes 12 to 15 the size, tested above; each of the other bytes must be
  // zero.
  for (unsigned i : {0u, 1u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u}) {
    cases.push_back({"byte " + std::to_string(i) + " set", withByte(i, 1), kBadHeader});
  }
  // A refusal gives status 1, its message on standard output with the image path filled in,
  // nothing on standard error, and no output file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string image = dir.Write("g.tga", c.image);
    const RunResult got = quarvel_test::Run({"/X", image, dir / "v.txt"});
    EXPECT_EQ(1, got.status);
    EXPECT_EQ(WithPath(c.message, image), got.out);
    EXPECT_EQ("", got.err);
    EXPECT_FALSE(dir.Exists("v.txt"));
  }
}

TEST(ExtractImage, AnImageWithoutStoredValuesOrNoImageAtAll) {
  TempDir dir;
  // /C builds an image from the same kind of input, but the kNoData expected below shows it stores
  // no values to extract.
  const RunResult made = quarvel_test::Run({"/C", dir / "c.tga", "16", dir.Write("a.txt", "1\n2\n3\n4\n")});
  ASSERT_EQ(0, made.status) << made.out;
  RunResult got = quarvel_test::Run({"/X", dir / "c.tga", dir / "v.txt"});
  EXPECT_EQ(1, got.status);
  EXPECT_EQ(kNoData, got.out);
  EXPECT_FALSE(dir.Exists("v.txt"));

  // A directory as input fails at the open, with a message that names the path.
  ASSERT_EQ(0, ::mkdir((dir / "folder").c_str(), 0777));
  got = quarvel_test::Run({"/X", dir / "folder", dir / "v.txt"});
  EXPECT_EQ(1, got.status);
  EXPECT_EQ("\nError: cannot open input file " + (dir / "folder") + "\n\n", got.out);
  EXPECT_FALSE(dir.Exists("v.txt"));
}

TEST(ExtractSummary, TwoSeriesFiveHundredWidePrintsOnlyTheSummary) {
  std::vector<double> s1, s2;
  for (int i = 0; i < 500; ++i) {
    s1.push_back(i * 0.5 - 100);
    s2.push_back(-i * 1e-3);
  }
  TempDir dir;
  // Count plus 500 plus 500 values make 1001 doubles, 64064 pixels; 129 rows of 500 hold 64500,
  // while 128 rows would hold only 64000. Width 500 also puts a nonzero value in both width bytes.
  const RunResult got = quarvel_test::Run({"/X", dir.Write("g.tga", Image(500, Concat(Concat({2.0}, s1), s2), 255, 129)), dir / "v.txt"});
  EXPECT_EQ(0, got.status);
  // Only the summary reaches standard output; the 500 lines go to the file alone.
  EXPECT_EQ("\nNumber of values: 500\nNumber of columns: 2\n\nFile " + (dir / "v.txt") + " created.\n\n", got.out);
  EXPECT_EQ("", got.err);
  EXPECT_EQ(Lines(s1, s2), ReadFile(dir / "v.txt"));
}

// --- The output side.

TEST(ExtractOutput, NeverReplacesWhatIsAtTheOutputPath) {
  // A dangling link names nothing that exists, yet the run must refuse it like the other two.
  enum class Kind { kFile, kDirectory, kDanglingLink };
  for (Kind kind : {Kind::kFile, Kind::kDirectory, Kind::kDanglingLink}) {
    SCOPED_TRACE(static_cast<int>(kind));
    TempDir dir;
    const std::string image = dir.Write("g.tga", Image(3, {1.0, 1.5, -2.0, 0.25}));
    const std::string output = dir / "v.txt";
    if (kind == Kind::kFile) dir.Write("v.txt", "keep me\n");
    if (kind == Kind::kDirectory) {
      ASSERT_EQ(0, ::mkdir(output.c_str(), 0777));
    }
    if (kind == Kind::kDanglingLink) {
      ASSERT_EQ(0, ::symlink((dir / "target.txt").c_str(), output.c_str()));
    }

    const RunResult got = quarvel_test::Run({"/X", image, output});
    EXPECT_EQ(1, got.status);
    EXPECT_EQ(WithPath(kExists, output), got.out);
    struct stat attributes;
    // lstat looks at the path itself, not at what a link points to, so it shows that the file,
    // directory or link is still there.
    ASSERT_EQ(0, ::lstat(output.c_str(), &attributes));
    if (kind == Kind::kFile) {
      EXPECT_EQ("keep me\n", ReadFile(output));
    }
    if (kind == Kind::kDirectory) {
      EXPECT_TRUE(S_ISDIR(attributes.st_mode));
    }
    if (kind == Kind::kDanglingLink) {
      EXPECT_TRUE(S_ISLNK(attributes.st_mode));
      // The run must not have created the target by writing through the link.
      EXPECT_FALSE(dir.Exists("target.txt"));
    }
  }
}

TEST(ExtractOutput, WriteFailureLeavesThePartialFile) {
  // 100 short lines stay in the stream's buffer until the close; 2000 lines
  // overflow it while the lines are still being written.
  struct Case {
    unsigned width;
    long long limit;
  };
  for (const Case& c : {Case{100, 100}, Case{2000, 1000}}) {
    SCOPED_TRACE(c.width);
    TempDir dir;
    std::vector<double> values(c.width, 0.0);
    // The first line, -1.250000, is 10 bytes and each 0.000000 line is 9, so 100 values give 901
    // bytes and 2000 give 18001, both past the limit.
    values[0] = -1.25;
    const std::string output = dir / "v.txt";
    RunOptions options;
    // These options cap the output's size at c.limit bytes; the checks below expect the file to
    // stop at exactly that size and the run to report the failed write.
    options.fileSizeLimit = c.limit;
    options.ignoreFileSizeSignal = true;
    const RunResult got = quarvel_test::Run({"/X", dir.Write("g.tga", Image(c.width, Concat({1.0}, values))), output}, options);
    EXPECT_EQ(1, got.status);
    EXPECT_EQ("\nError: cannot write to file " + output + "\n\n", got.out);
    ASSERT_TRUE(dir.Exists("v.txt"));
    const std::string partial = ReadFile(output);
    // The partial file must be exactly as long as the limit and be the start of the full text,
    // with no block left out.
    EXPECT_EQ(static_cast<std::size_t>(c.limit), partial.size());
    EXPECT_EQ(Lines(values).substr(0, partial.size()), partial);
  }
}

TEST(ExtractOutput, OutputInAMissingFolder) {
  TempDir dir;
  // The folder "missing" is never created, so the output cannot be opened and nothing is written.
  const std::string output = dir / "missing/v.txt";
  const RunResult got = quarvel_test::Run({"/X", dir.Write("g.tga", Image(3, {1.0, 1.5, -2.0, 0.25})), output});
  EXPECT_EQ(1, got.status);
  EXPECT_EQ("\nError: cannot open output file " + output + "\n\n", got.out);
}

TEST(ExtractOutput, AllocationFailureOfEitherColumn) {
  const std::vector<double> one = {1.0, 1.5, -2.0, 0.25};
  // Count 2.0 followed by two series of three, {1.5, -2.0, 0.25} and {4.0, 5.0, 6.0}.
  const std::vector<double> two = {2.0, 1.5, -2.0, 0.25, 4.0, 5.0, 6.0};
  struct Case {
    const char* failAt;
    std::vector<double> stream;
    bool fails;
  };
  // A one-series image holds a single column, so a second failing allocation
  // is never reached.
  const Case cases[] = {{"1", one, true}, {"2", two, true}, {"2", one, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.failAt) + " with " + std::to_string(c.stream.size()) + " doubles");
    TempDir dir;
    RunOptions options;
    options.program = FaultProgramPath();
    // failAt reaches the fault build through the environment; the cases expect the first
    // allocation to fail in either layout and the second only with two series.
    options.env["QUARVEL_FAIL_ALLOCATION"] = c.failAt;
    const RunResult got = quarvel_test::Run({"/X", dir.Write("g.tga", Image(3, c.stream)), dir / "v.txt"}, options);
    if (c.fails) {
      EXPECT_EQ(1, got.status);
      EXPECT_EQ(kNoMemory, got.out);
      EXPECT_FALSE(dir.Exists("v.txt"));
    } else {
      EXPECT_EQ(0, got.status) << got.out;
      // The count of one is 1.0, so its text is the three values in one column.
      EXPECT_EQ(Lines({1.5, -2.0, 0.25}), ReadFile(dir / "v.txt"));
    }
  }
}

// The image comes through a FIFO, so the run is held inside the decoding
// until we feed it, and whatever we put at the output path meanwhile must
// survive.
TEST(ExtractOutput, OutputThatAppearsWhileTheImageIsRead) {
  enum class Appears { kNothing, kFile, kDirectory };
  for (Appears appears : {Appears::kNothing, Appears::kFile, Appears::kDirectory}) {
    SCOPED_TRACE(static_cast<int>(appears));
    TempDir dir;
    const std::string fifo = dir / "g.tga";
    const std::string output = dir / "v.txt";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    const std::string image = Image(3, {1.0, 1.5, -2.0, 0.25});

    // The feeder writes fed and the test reads it only after join, which orders the two.
    bool fed = false;
    std::thread feeder([&] {
      // A write to a reader that has gone must fail here, not kill the test.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      // The open succeeds only once the program has opened the FIFO, which is
      // after its first look at the output path.
      int fd = -1;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // With O_NONBLOCK, opening for writing fails with ENXIO while no reader has the FIFO open,
      // instead of blocking; the loop retries every 5 ms for up to 20 seconds, and any other error
      // or the deadline leaves fd negative.
      while ((fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && errno == ENXIO &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // Giving up leaves fed false, so the ASSERT after the join fails and the test does not hang.
      if (fd < 0) return;
      // The output appears now, after the program's first look at the path and before it has any
      // image bytes.
      if (appears == Appears::kFile) WriteFile(output, "keep me\n");
      if (appears == Appears::kDirectory) ::mkdir(output.c_str(), 0777);
      ::fcntl(fd, F_SETFL, 0);
      fed = ::write(fd, image.data(), image.size()) == static_cast<ssize_t>(image.size());
      ::close(fd);
    });
    // The run cannot finish until the feeder supplies the image; join then waits for the feeder to
    // close its end.
    const RunResult got = quarvel_test::Run({"/X", fifo, output});
    feeder.join();
    ASSERT_TRUE(fed);

    // With nothing at the path the same run succeeds, so the refusals below come from what
    // appeared there and not from the FIFO.
    if (appears == Appears::kNothing) {
      EXPECT_EQ(0, got.status) << got.out;
      EXPECT_EQ(Lines({1.5, -2.0, 0.25}), ReadFile(output));
      continue;
    }
    EXPECT_EQ(1, got.status);
    EXPECT_EQ(WithPath(kExists, output), got.out);
    if (appears == Appears::kFile) {
      EXPECT_EQ("keep me\n", ReadFile(output));
    }
    if (appears == Appears::kDirectory) {
      struct stat attributes;
      ASSERT_EQ(0, ::stat(output.c_str(), &attributes));
      EXPECT_TRUE(S_ISDIR(attributes.st_mode));
    }
  }
}

// The lines are glibc's "%lf" on every platform: literal text, not the C
// library's printf, for the doubles whose spelling C libraries disagree on.
TEST(ExtractOutput, EveryKindOfDoubleIsPrintedAsGlibcDoes) {
  const double inf = std::numeric_limits<double>::infinity();
  // The two bit patterns are NaNs, one with the sign bit clear and one with it set, which the
  // expected text spells nan and -nan.
  const std::vector<double> values = {inf,
                                      -inf,
                                      std::bit_cast<double>(std::uint64_t{0x7FF8000000000000u}),
                                      std::bit_cast<double>(std::uint64_t{0xFFF8000000000123u}),
                                      -0.0,
                                      -5e-324,
                                      0.0078125,
                                      1e308};
  // 0.0078125 is 2^-7, exactly halfway between 0.007812 and 0.007813, and prints as 0.007812;
  // -5e-324 keeps its sign as -0.000000; 1e308 prints every digit of the double nearest it.
  const std::string expected =
      "inf\n-inf\nnan\n-nan\n-0.000000\n-0.000000\n0.007812\n"
      "100000000000000001097906362944045541740492309677311846336810682903157585404911491537163328978494688899061249"
      "669721172515611590283743140088328307009198146046031271664502933027185697489699588559043338384466165001178426"
      "897626212945177628091195786707458122783970171784415105291802893207873272974885715430223118336.000000\n";
  TempDir dir;
  // Width 8 and count 1.0 put the eight values in one column.
  const RunResult got = quarvel_test::Run({"/X", dir.Write("g.tga", Image(8, Concat({1.0}, values))), dir / "v.txt"});
  EXPECT_EQ(0, got.status) << got.out;
  EXPECT_EQ(expected, ReadFile(dir / "v.txt"));
}

// 8000 lines of two columns, about 170 KB, leave the 64 KiB buffer in three
// writes and must arrive whole, byte for byte. When any one of those writes
// fails, the run fails and the text stays as far as it got: never a text
// with a block missing that passes for complete.
TEST(ExtractOutput, TextOfSeveralBlocksAndAFailedWriteOfAnyOne) {
  std::vector<double> s1, s2;
  for (int i = 0; i < 8000; ++i) {
    s1.push_back(i * 0.37 - 1500.0);
    s2.push_back(i % 3 == 0 ? -i / 7.0 : i * 1e-3);
  }
  const std::string expected = Lines(s1, s2);
  // The two checks keep the text between two and three 64 KiB blocks, so it leaves the buffer in
  // exactly three writes, with a margin before a third block would fill.
  ASSERT_GT(expected.size(), 2u * 65536);
  ASSERT_LT(expected.size(), 3u * 65536 - 3000);
  TempDir dir;
  // Count plus 16000 values make 16001 doubles, 1024064 pixels; 129 rows of 8000 hold 1032000,
  // while 128 rows would hold only 1024000.
  const std::string image = dir.Write("g.tga", Image(8000, Concat(Concat({2.0}, s1), s2), 255, 129));
  const RunResult whole = quarvel_test::Run({"/X", image, dir / "whole.txt"});
  EXPECT_EQ(0, whole.status) << whole.out;
  EXPECT_TRUE(SameText(expected, ReadFile(dir / "whole.txt")));

  // Failing write 1, 2 or 3 must fail the run; 4 names a write that never happens, so that run
  // must give the whole text.
  for (const int failing : {1, 2, 3, 4}) {
    SCOPED_TRACE("write " + std::to_string(failing) + " fails");
    const std::string output = dir / ("cut" + std::to_string(failing) + ".txt");
    RunOptions options;
    options.program = FaultProgramPath();
    options.env["QUARVEL_FAIL_WRITE"] = std::to_string(failing);
    const RunResult got = quarvel_test::Run({"/X", image, output}, options);
    EXPECT_EQ("", got.err);
    if (failing == 4) {  // there is no fourth write
      EXPECT_EQ(0, got.status) << got.out;
      EXPECT_TRUE(SameText(expected, ReadFile(output)));
      continue;
    }
    EXPECT_EQ(1, got.status);
    EXPECT_EQ("\nError: cannot write to file " + output + "\n\n", got.out);
    const std::string partial = ReadFile(output);
    EXPECT_LT(partial.size(), expected.size());
    // Only a failure of the first write leaves the file empty; a later failure keeps the blocks
    // written before it.
    EXPECT_EQ(failing == 1, partial.empty());
    EXPECT_TRUE(SameText(expected.substr(0, partial.size()), partial));
  }
}

// A close that reports an error is a failed write, although every line
// reached the file before it.
TEST(ExtractOutput, FailedCloseIsAWriteFailure) {
  const std::vector<double> s1 = {1.5, -2.0, 0.25};
  const std::vector<double> s2 = {3.0, 4.5, -6.0};
  TempDir dir;
  const std::string output = dir / "v.txt";
  RunOptions options;
  options.program = FaultProgramPath();
  options.env["QUARVEL_FAIL_CLOSE"] = "1";
  // Count 2.0 and two series of three, so the text has two columns.
  const RunResult got = quarvel_test::Run({"/X", dir.Write("g.tga", Image(3, Concat(Concat({2.0}, s1), s2))), output}, options);
  EXPECT_EQ(1, got.status);
  EXPECT_EQ("\nError: cannot write to file " + output + "\n\n", got.out);
  // Every line reached the file, so only the reported close failure makes the run fail.
  EXPECT_EQ(Lines(s1, s2), ReadFile(output));
}

}  // namespace
}  // namespace quarvel_test
