// PNGs that /E wrote, made again by other programs (optipng, pngcrush,
// GraphicsMagick, ImageMagick, Pillow) as they would be by anyone who shrinks
// or converts an image, or saves it in a colour type of their own (RGB, RGBA,
// gray and alpha, 16 bits a sample): /X must read the values from them
// exactly as from the graph's TGA. Native only: the tools are Debian's, run as processes; a
// tool that is not installed skips its case.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/test_support.h"

namespace {

using quarvel_test::ReadBytes;
using quarvel_test::ReadFile;
using quarvel_test::RunOptions;
using quarvel_test::RunResult;
using quarvel_test::TempDir;

// Debian installs the tools in /usr/bin: nothing else of the same name
// (a stand-in earlier in PATH) is taken for them.
std::string Tool(const std::string& name) {
  const std::string path = "/usr/bin/" + name;
  return ::access(path.c_str(), X_OK) == 0 ? path : "";
}

std::vector<std::string> Gm(const std::string& in, const std::string& out) { return {"convert", in, out}; }

// Pillow (Debian's python3-pil) converting to one of its modes and saving.
std::vector<std::string> Pillow(const std::string& in, const std::string& out, const char* mode) {
  return {"-c", "import sys\nfrom PIL import Image\nImage.open(sys.argv[1]).convert(sys.argv[3]).save(sys.argv[2])",
          in, out, mode};
}

struct Reencoder {
  const char* name;
  const char* id;  // the test's name
  const char* tool;
  std::vector<std::string> (*arguments)(const std::string& in, const std::string& out);
  // The colour type and bit depth it must give the one- and the two-series
  // graph; colour type -1 when it may choose.
  int colourType;
  int bitDepths[2];
};

const Reencoder kReencoders[] = {
    // With six shades or fewer, optipng makes a palette image: 2 bits for
    // the four shades of one series, 4 bits for the six of two.
    {"optipng -o2", "optipng", "optipng",
     [](const std::string& in, const std::string& out) {
       return std::vector<std::string>{"-quiet", "-o2", in, "-out", out};
     },
     3, {2, 4}},
    {"pngcrush", "pngcrush", "pngcrush",
     [](const std::string& in, const std::string& out) { return std::vector<std::string>{"-q", in, out}; }, -1, {}},
    {"GraphicsMagick gm convert", "gm", "gm",
     [](const std::string& in, const std::string& out) { return std::vector<std::string>{"convert", in, out}; }, -1,
     {}},
    {"ImageMagick convert", "convert", "convert",
     [](const std::string& in, const std::string& out) { return std::vector<std::string>{in, out}; }, -1, {}},
    // The same grays in the colour types other programs save.
    {"GraphicsMagick as RGB", "gm_rgb", "gm",
     [](const std::string& in, const std::string& out) { return Gm(in, "PNG24:" + out); }, 2, {8, 8}},
    {"GraphicsMagick as RGBA", "gm_rgba", "gm",
     [](const std::string& in, const std::string& out) { return Gm(in, "PNG32:" + out); }, 6, {8, 8}},
    {"GraphicsMagick as 48-bit RGB", "gm_rgb16", "gm",
     [](const std::string& in, const std::string& out) { return Gm(in, "PNG48:" + out); }, 2, {16, 16}},
    {"GraphicsMagick as 64-bit RGBA", "gm_rgba16", "gm",
     [](const std::string& in, const std::string& out) { return Gm(in, "PNG64:" + out); }, 6, {16, 16}},
    {"GraphicsMagick as 16-bit gray", "gm_gray16", "gm",
     [](const std::string& in, const std::string& out) {
       return std::vector<std::string>{"convert", in, "-depth", "16", "-define", "png:bit-depth=16",
                                       "-define", "png:color-type=0", out};
     },
     0, {16, 16}},
    {"Pillow as RGB", "pillow_rgb", "python3",
     [](const std::string& in, const std::string& out) { return Pillow(in, out, "RGB"); }, 2, {8, 8}},
    {"Pillow as RGBA", "pillow_rgba", "python3",
     [](const std::string& in, const std::string& out) { return Pillow(in, out, "RGBA"); }, 6, {8, 8}},
    {"Pillow as gray and alpha", "pillow_gray_alpha", "python3",
     [](const std::string& in, const std::string& out) { return Pillow(in, out, "LA"); }, 4, {8, 8}},
};

void PrintTo(const Reencoder& reencoder, std::ostream* out) { *out << reencoder.name; }

class PngReencoded : public ::testing::TestWithParam<Reencoder> {};

TEST_P(PngReencoded, GivesTheValuesOfTheTga) {
  const Reencoder& reencoder = GetParam();
  const std::string tool = Tool(reencoder.tool);
  if (tool.empty()) GTEST_SKIP() << reencoder.tool << " is not installed (scripts/install-deps.sh installs it)";
  if (std::string(reencoder.tool) == "python3") {
    RunOptions python;
    python.program = tool;
    if (quarvel_test::Run({"-c", "import PIL"}, python).status != 0) {
      GTEST_SKIP() << "Pillow is not installed (python3-pil; scripts/install-deps.sh installs it)";
    }
  }
  struct Graph {
    const char* name;
    int height;
    std::vector<std::string> series;
  };
  const Graph graphs[] = {
      {"one series", 80, {"3\n-1.5\n2.25\n8\n1e-3\n-7\n0\n4.5\n6\n-2\n"}},
      {"two series", 150, {"3\n-1.5\n2.25\n8\n1e-3\n-7\n0\n4.5\n6\n-2\n", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n"}},
  };
  for (int g = 0; g < 2; ++g) {
    const Graph& graph = graphs[g];
    SCOPED_TRACE(graph.name);
    TempDir dir;
    std::vector<std::string> create = {"/E", "", std::to_string(graph.height)};
    for (std::size_t s = 0; s < graph.series.size(); ++s) {
      create.push_back(dir.Write("v" + std::to_string(s) + ".txt", graph.series[s]));
    }
    create[1] = dir / "graph.tga";
    ASSERT_EQ(0, quarvel_test::Run(create).status);
    create[1] = dir / "graph.png";
    ASSERT_EQ(0, quarvel_test::Run(create).status);
    const RunResult fromTga = quarvel_test::Run({"/X", dir / "graph.tga", dir / "tga.txt"});
    ASSERT_EQ(0, fromTga.status) << fromTga.out;

    RunOptions options;
    options.program = tool;
    const RunResult made = quarvel_test::Run(reencoder.arguments(dir / "graph.png", dir / "again.png"), options);
    ASSERT_EQ(0, made.status) << made.out << made.err;
    const std::vector<std::uint8_t> again = ReadBytes(dir / "again.png");
    ASSERT_GE(again.size(), 33u);
    // The file is another encoding, not a copy, and of the form asked for.
    EXPECT_NE(ReadBytes(dir / "graph.png"), again);
    if (reencoder.colourType >= 0) {
      EXPECT_EQ(reencoder.colourType, again[25]) << "colour type";
      EXPECT_EQ(reencoder.bitDepths[g], again[24]) << "bit depth";
    }

    const RunResult fromPng = quarvel_test::Run({"/X", dir / "again.png", dir / "png.txt"});
    EXPECT_EQ(0, fromPng.status) << fromPng.out;
    EXPECT_EQ(ReadFile(dir / "tga.txt"), ReadFile(dir / "png.txt"));
  }
}

INSTANTIATE_TEST_SUITE_P(Tools, PngReencoded, ::testing::ValuesIn(kReencoders),
                         [](const ::testing::TestParamInfo<Reencoder>& info) { return std::string(info.param.id); });

}  // namespace
