// Images that the program writes, read back by decoders that share no code
// with it: for the TGA netpbm's tgatoppm, ImageMagick and GraphicsMagick;
// for the PNG pngcheck, netpbm's pngtopnm, GraphicsMagick, Pillow and a
// real browser. Each must give exactly the intended pixel values, including
// the one-step shades that carry stored bits and runs that go on from one
// row into the next.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "builder/plot_raster.h"
#include "support/model_graph.h"
#include "support/test_support.h"

namespace {

using quarvel_test::ExpandPackets;
using quarvel_test::Graph;
using quarvel_test::ModelPixels;
using quarvel_test::ReadBytes;
using quarvel_test::RunOptions;
using quarvel_test::RunResult;
using quarvel_test::TempDir;
using quarvel_test::ValuesText;
using Bytes = std::vector<std::uint8_t>;

// Debian installs these tools in /usr/bin; look there first so that no other
// program of the same name stands in for the decoder.
std::string FindTool(const std::string& name) {
  // /usr/bin is searched first, then each PATH entry in order; empty entries (from "::" or a
  // leading or trailing colon) are skipped by the end > start test. The first folder holding an
  // executable file of that name wins, and an empty string means none was found.
  std::vector<std::string> folders = {"/usr/bin"};
  const char* path = std::getenv("PATH");
  std::string rest = path != nullptr ? path : "";
  for (std::size_t start = 0; start <= rest.size();) {
    const std::size_t end = std::min(rest.find(':', start), rest.size());
    if (end > start) folders.push_back(rest.substr(start, end - start));
    start = end + 1;
  }
  for (const std::string& folder : folders) {
    const std::string candidate = folder + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// One decoder's output, read back as 8-bit gray samples in row order, one byte per pixel.
struct Decoded {
  // The width and height stay at -1 until the header has been read.
  int width = -1;
  int height = -1;
  Bytes gray;
  std::string error;  // empty when the output was understood
};

// A binary PGM (P5) or PPM (P6) with maxval 255; a PPM must be gray.
Decoded ParseNetpbm(const std::string& data) {
  // Parsing starts at index 2, just past the two-byte magic, which is checked below before the
  // header numbers are read.
  Decoded decoded;
  std::size_t at = 2;
  // Reads the next decimal header field, skipping white space and '#' comments that run to the end
  // of a line. It returns -1 when no digit follows, which the header check then rejects.
  auto number = [&]() {
    for (;;) {
      while (at < data.size() && std::isspace(static_cast<unsigned char>(data[at]))) ++at;
      if (at < data.size() && data[at] == '#') {
        while (at < data.size() && data[at] != '\n') ++at;
        continue;
      }
      break;
    }
    long value = -1;
    if (at < data.size() && std::isdigit(static_cast<unsigned char>(data[at]))) value = 0;
    while (at < data.size() && std::isdigit(static_cast<unsigned char>(data[at]))) {
      value = value * 10 + (data[at++] - '0');
    }
    return value;
  };
  if (data.size() < 2 || data[0] != 'P' || (data[1] != '5' && data[1] != '6')) {
    decoded.error = "not a binary PGM or PPM";
    return decoded;
  }
  const int channels = data[1] == '6' ? 3 : 1;
  decoded.width = static_cast<int>(number());
  decoded.height = static_cast<int>(number());
  const long maxval = number();
  // For example "P5 37 40 255\n" leaves at on the newline, so this step moves it to the first
  // sample byte.
  ++at;  // the one white-space character before the samples
  if (decoded.width <= 0 || decoded.height <= 0 || maxval != 255) {
    decoded.error = "unexpected header";
    return decoded;
  }
  const std::size_t samples = static_cast<std::size_t>(decoded.width) * decoded.height * channels;
  // The min keeps the subtraction from wrapping when a short header has pushed at past the end.
  // For example a 37 by 40 P6 needs 37*40*3 = 4440 bytes after the header.
  if (data.size() - std::min(at, data.size()) != samples) {
    decoded.error = "expected " + std::to_string(samples) + " sample bytes";
    return decoded;
  }
  // Only the first byte of each RGB triple is kept, after checking that all three are equal.
  for (std::size_t i = at; i < data.size(); i += channels) {
    if (channels == 3 && (data[i] != data[i + 1] || data[i] != data[i + 2])) {
      decoded.error = "a pixel that is not gray at sample " + std::to_string(i - at);
      return decoded;
    }
    decoded.gray.push_back(static_cast<std::uint8_t>(data[i]));
  }
  return decoded;
}

// The arguments function builds the argument list, without the program itself, from the image
// path. Every decoder must write a PGM or PPM to standard output so that ParseNetpbm can read it.
struct Decoder {
  const char* name;
  const char* tool;
  std::vector<std::string> (*arguments)(const std::string& image);
};

// tgatoppm writes a PPM, which ParseNetpbm accepts only when each pixel has three equal samples.
// The "pgm:-" target makes both Magick tools write an 8-bit PGM to standard output.
const Decoder kDecoders[] = {
    {"netpbm tgatoppm", "tgatoppm", [](const std::string& image) { return std::vector<std::string>{image}; }},
    {"ImageMagick convert", "convert",
     [](const std::string& image) { return std::vector<std::string>{image, "-depth", "8", "pgm:-"}; }},
    {"GraphicsMagick gm convert", "gm",
     [](const std::string& image) { return std::vector<std::string>{"convert", image, "-depth", "8", "pgm:-"}; }},
};

// Pillow, through Debian's own Python, writes what it reads as a PGM.
constexpr const char* kPillowToPgm =
    "import sys\n"
    "from PIL import Image\n"
    "Image.MAX_IMAGE_PIXELS = None\n"
    "image = Image.open(sys.argv[1])\n"
    "if image.mode != 'L': sys.exit('mode ' + image.mode)\n"
    "out = sys.stdout.buffer\n"
    "out.write(b'P5 %d %d 255\\n' % image.size)\n"
    "out.write(image.tobytes())\n";

// The Pillow script exits with a message, and so a non-zero status, when the PNG does not open as
// 8-bit gray ('L').
const Decoder kPngDecoders[] = {
    {"netpbm pngtopnm", "pngtopnm", [](const std::string& image) { return std::vector<std::string>{image}; }},
    {"GraphicsMagick gm convert", "gm",
     [](const std::string& image) { return std::vector<std::string>{"convert", image, "-depth", "8", "pgm:-"}; }},
    {"Pillow", "python3", [](const std::string& image) { return std::vector<std::string>{"-c", kPillowToPgm, image}; }},
};

// Runs the program with a slash and the graph's mode letter, the output path, the height and one
// values file per series; a second values file is written only when series2 has values. EXPECT
// rather than ASSERT lets the caller go on with whatever file was written.
Bytes Create(const TempDir& dir, const Graph& graph, const std::string& name = "graph.tga") {
  std::vector<std::string> args = {std::string("/") + graph.mode, dir / name, std::to_string(graph.height),
                                   dir.Write("values1.txt", ValuesText(graph.series1))};
  if (!graph.series2.empty()) args.push_back(dir.Write("values2.txt", ValuesText(graph.series2)));
  const RunResult run = quarvel_test::Run(args);
  EXPECT_EQ(0, run.status) << run.out;
  return ReadBytes(dir / name);
}

// Each decoder runs under its own trace. An ASSERT failure returns from the whole function, so the
// decoders after it are not tried.
void ExpectEveryDecoderReads(const std::string& path, const Graph& graph, const Bytes& intended,
                             const std::vector<Decoder>& decoders = {std::begin(kDecoders), std::end(kDecoders)}) {
  // The image has one column per value of the first series.
  const int width = static_cast<int>(graph.series1.size());
  for (const Decoder& decoder : decoders) {
    SCOPED_TRACE(decoder.name);
    const std::string tool = FindTool(decoder.tool);
    ASSERT_FALSE(tool.empty()) << decoder.tool << " is not installed (scripts/install-deps.sh installs it)";
    RunOptions options;
    options.program = tool;
    const RunResult run = quarvel_test::Run(decoder.arguments(path), options);
    ASSERT_EQ(0, run.status) << run.err;
    const Decoded decoded = ParseNetpbm(run.out);
    ASSERT_EQ("", decoded.error);
    EXPECT_EQ(width, decoded.width);
    EXPECT_EQ(graph.height, decoded.height);
    ASSERT_EQ(intended.size(), decoded.gray.size());
    const auto mismatch = std::mismatch(intended.begin(), intended.end(), decoded.gray.begin());
    // Only the first differing pixel is reported, as x,y: with width 37, index 80 gives 6,2.
    if (mismatch.first != intended.end()) {
      const auto p = mismatch.first - intended.begin();
      ADD_FAILURE() << "pixel " << p % width << "," << p / width << " is " << int{*mismatch.second}
                    << ", intended " << int{*mismatch.first};
    }
  }
}

// Treats every two bytes after the 18-byte TGA header as a run-length packet of one gray byte. The
// header byte minus 127 is the repeat count (128 gives 1, 255 gives 128). For example, at width 37
// a packet starting at pixel 30 with count 10 ends at 39, and 30/37 = 0 differs from 39/37 = 1.
bool SomePacketCrossesARow(const Bytes& image, int width) {
  std::uint64_t start = 0;
  for (std::size_t i = 18; i + 1 < image.size(); i += 2) {
    const std::uint64_t count = image[i] - 127u;
    if (start / width != (start + count - 1) / width) return true;
    start += count;
  }
  return false;
}

TEST(Decoders, ReadExactlyTheIntendedPixels) {
  std::mt19937_64 random(2718);
  // Whole numbers from 0 to count-1, so that many pixels share a level.
  auto levels = [&](int n, int count) {
    std::vector<double> values;
    for (int x = 0; x < n; ++x) values.push_back(static_cast<double>(random() % count));
    return values;
  };
  // The top 53 bits of each draw scaled by 2^-45 lie in [0, 256); after subtracting 64 the values
  // lie in [-64, 192).
  auto noise = [&](int n) {
    std::vector<double> values;
    for (int x = 0; x < n; ++x) values.push_back(std::ldexp(static_cast<double>(random() >> 11), -45) - 64.0);
    return values;
  };
  struct Case {
    const char* name;
    Graph graph;
    std::set<std::uint8_t> shades;  // that must all occur
  };
  const Case cases[] = {
      {"points on white, runs across rows", {'D', 40, levels(37, 6), {}}, {0, 255}},
      {"stored values of two series", {'E', 140, noise(30), noise(30)}, {0, 1, 127, 128, 254, 255}},
      {"two series without stored values", {'C', 60, levels(50, 9), noise(50)}, {0, 127, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Bytes image = Create(dir, c.graph);
    const Bytes intended = ModelPixels(c.graph);
    // The program's own packets must already expand to the model before any outside decoder is
    // asked.
    ASSERT_EQ(intended, ExpandPackets(image));
    const std::set<std::uint8_t> present(intended.begin(), intended.end());
    // Every listed shade must appear somewhere in the intended pixels.
    EXPECT_TRUE(std::includes(present.begin(), present.end(), c.shades.begin(), c.shades.end()));
    // This confirms that the case really contains a run that continues from one row into the next.
    EXPECT_TRUE(SomePacketCrossesARow(image, static_cast<int>(c.graph.series1.size())));
    ExpectEveryDecoderReads(dir / "graph.tga", c.graph, intended);
  }
}

// The same graphs as PNG: pngcheck finds nothing wrong, and every decoder
// reads the pixels the TGA of the same run holds.
TEST(Decoders, ReadThePngsPixels) {
  // The PNG cases need no shade list, because the intended pixels come from the TGA of the same
  // graph.
  std::mt19937_64 random(1414);
  auto noise = [&](int n) {
    std::vector<double> values;
    for (int x = 0; x < n; ++x) values.push_back(std::ldexp(static_cast<double>(random() >> 11), -45) - 64.0);
    return values;
  };
  const std::string pngcheck = FindTool("pngcheck");
  ASSERT_FALSE(pngcheck.empty()) << "pngcheck is not installed (scripts/install-deps.sh installs it)";
  struct Case {
    const char* name;
    Graph graph;
  };
  const Case cases[] = {
      {"points, flat stretches", {'D', 40, {3, 3, 3, 3, 5, 5, 5, 1, 1, 1, 1, 1, 2, 9, 9, 9, 9, 9, 9, 3}, {}}},
      {"stored values of two series", {'E', 140, noise(30), noise(30)}},
      {"two series without stored values", {'C', 60, noise(300), noise(300)}},
      {"one stored series, wide", {'E', 70, noise(5000), {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Both files come from the same values files in the same folder, so the expanded TGA can serve
    // as the intended pixels of the PNG.
    const Bytes tga = Create(dir, c.graph, "graph.tga");
    Create(dir, c.graph, "graph.png");
    RunOptions options;
    options.program = pngcheck;
    // With -q, pngcheck prints only the problems it finds, and its exit status tells whether the
    // file passed.
    const RunResult check = quarvel_test::Run({"-q", dir / "graph.png"}, options);
    EXPECT_EQ(0, check.status) << check.out << check.err;
    ExpectEveryDecoderReads(dir / "graph.png", c.graph, ExpandPackets(tga),
                            {std::begin(kPngDecoders), std::end(kPngDecoders)});
  }
}

// A browser opens a PNG as wide as the widest graph: headless Chromium
// draws chosen pixels of it into a canvas and reports them in the page.
TEST(Decoders, BrowserShowsTheWidestPng) {
  const std::string chromium = FindTool("chromium");
  ASSERT_FALSE(chromium.empty()) << "chromium is not installed (scripts/install-deps.sh installs it)";
  TempDir dir;
  std::mt19937_64 random(65535);
  // The graph is 65535 pixels wide and 768 high, with one value per column.
  Graph graph{'E', 768, {}, {}};
  double level = 0;
  // A random walk whose steps run from -100 to +100.
  for (int x = 0; x < 65535; ++x) graph.series1.push_back(level += static_cast<double>(random() % 201) - 100.0);
  const Bytes pixels = ExpandPackets(Create(dir, graph, "graph.tga"));
  Create(dir, graph, "graph.png");
  // Pixels of every shade and from both ends.
  std::vector<std::size_t> chosen = {0, 1, 2, 65534, 65535, pixels.size() - 1, pixels.size() / 2};
  for (const std::uint8_t shade : {0, 1, 254, 255}) {
    std::size_t found = 0;
    // After each hit the search jumps 100001 pixels ahead, so the three pixels of one shade come
    // from different places. Fewer than three hits fails the check below.
    for (std::size_t p = 0; p < pixels.size() && found < 3; ++p) {
      if (pixels[p] == shade) {
        chosen.push_back(p);
        ++found;
        p += 100000;
      }
    }
    EXPECT_EQ(3u, found) << "shade " << int{shade};
  }
  std::string points;
  for (const std::size_t p : chosen) {
    // Pixel indices become x,y pairs for the page's points array: index 65536 gives 1,1.
    points += (points.empty() ? "" : ",") + std::to_string(p % 65535) + "," + std::to_string(p / 65535);
  }
  // Each chosen pixel is drawn alone into a 1 by 1 canvas and read back as RGBA. The DONE and END
  // markers delimit the report, and the page still says "loading" if the image never fires load or
  // error.
  dir.Write("page.html",
            "<!DOCTYPE html><html><body><img id=\"graph\" src=\"graph.png\"><pre id=\"out\">loading</pre><script>\n"
            "const image = document.getElementById('graph');\n"
            "image.onload = () => {\n"
            "  const canvas = document.createElement('canvas');\n"
            "  canvas.width = 1; canvas.height = 1;\n"
            "  const context = canvas.getContext('2d');\n"
            "  const points = [" + points + "];\n"
            "  let text = 'size ' + image.naturalWidth + ' ' + image.naturalHeight;\n"
            "  for (let i = 0; i < points.length; i += 2) {\n"
            "    context.drawImage(image, points[i], points[i + 1], 1, 1, 0, 0, 1, 1);\n"
            "    const rgba = context.getImageData(0, 0, 1, 1).data;\n"
            "    text += ' ' + rgba[0] + '/' + rgba[1] + '/' + rgba[2] + '/' + rgba[3];\n"
            "  }\n"
            "  document.getElementById('out').textContent = 'DONE ' + text + ' END';\n"
            "};\n"
            "image.onerror = () => { document.getElementById('out').textContent = 'DONE failed END'; };\n"
            "</script></body></html>\n");
  RunOptions options;
  options.program = chromium;
  // The virtual time budget gives the page time to load the image before --dump-dom prints the
  // finished document to standard output.
  const RunResult run = quarvel_test::Run(
      {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
       "--disable-background-networking", "--disable-component-update", "--disable-sync",
       "--user-data-dir=" + (dir / "profile"), "--allow-file-access-from-files", "--virtual-time-budget=20000",
       "--dump-dom", "file://" + (dir / "page.html")},
      options);
  const std::size_t begin = run.out.find("DONE ");
  const std::size_t end = run.out.find(" END", begin);
  ASSERT_TRUE(begin != std::string::npos && end != std::string::npos) << run.out << run.err;
  std::string expected = "size 65535 768";
  // A gray PNG pixel must come back with three equal channels and full alpha.
  for (const std::size_t p : chosen) {
    const std::string v = std::to_string(pixels[p]);
    expected += " " + v + "/" + v + "/" + v + "/255";
  }
  // The offset 5 skips "DONE " so that only the report itself is compared.
  EXPECT_EQ(expected, run.out.substr(begin + 5, end - begin - 5));
}

}  // namespace
