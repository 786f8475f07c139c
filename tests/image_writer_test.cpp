// The image writer through the real program: packets, shades, the stored
// value stream, progress output and the failures of a create run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "builder/image_writer.h"
#include "builder/plot_raster.h"
#include "platform/platform.h"
#include "support/child_process.h"
#include "support/model_graph.h"
#include "support/test_support.h"

namespace {

using quarvel_test::ExpandPackets;
using quarvel_test::Graph;
using quarvel_test::ModelPixels;
using quarvel_test::StreamBit;
using quarvel_test::ReadBytes;
using quarvel_test::ReadFile;
using quarvel_test::RunOptions;
using quarvel_test::RunResult;
using quarvel_test::TempDir;
using quarvel_test::ValuesText;
using Bytes = std::vector<std::uint8_t>;

struct Made {
  std::string path;
  RunResult run;
  Bytes image;
};

Made Make(const TempDir& dir, const Graph& graph, const std::string& name = "graph.tga",
          const RunOptions& options = {}) {
  Made made;
  made.path = dir / name;
  std::vector<std::string> args = {std::string("/") + graph.mode, made.path, std::to_string(graph.height),
                                   dir.Write(name + ".1.txt", ValuesText(graph.series1))};
  if (!graph.series2.empty()) args.push_back(dir.Write(name + ".2.txt", ValuesText(graph.series2)));
  made.run = quarvel_test::Run(args, options);
  made.image = ReadBytes(made.path);
  return made;
}

std::pair<double, double> Extremes(const Graph& graph) {
  std::vector<double> all = graph.series1;
  all.insert(all.end(), graph.series2.begin(), graph.series2.end());
  return {*std::min_element(all.begin(), all.end()), *std::max_element(all.begin(), all.end())};
}

std::string CountLines(const Graph& graph) {
  const auto [low, high] = Extremes(graph);
  char text[256];
  std::snprintf(text, sizeof text, "\nNumber of values: %d\nHigh: %lf\nLow: %lf\n",
                static_cast<int>(graph.series1.size()), high, low);
  return text;
}

Bytes Header(unsigned width, unsigned height) {
  return {0, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(width & 255),
          static_cast<std::uint8_t>(width >> 8), static_cast<std::uint8_t>(height & 255),
          static_cast<std::uint8_t>(height >> 8), 8, 0x20};
}

bool CarriesOne(std::uint8_t shade) { return shade == 1 || shade == 128 || shade == 254; }

std::vector<double> DecodeStream(const Bytes& pixels, std::size_t doubles) {
  std::vector<double> values;
  for (std::size_t d = 0; d < doubles && (d + 1) * 64 <= pixels.size(); ++d) {
    std::uint64_t pattern = 0;
    for (unsigned j = 0; j < 64; ++j) {
      if (CarriesOne(pixels[d * 64 + j])) pattern |= std::uint64_t{1} << (8 * (7 - j / 8) + j % 8);
    }
    double value;
    std::memcpy(&value, &pattern, sizeof value);
    values.push_back(value);
  }
  return values;
}

Bytes EncodeImage(const Bytes& pixels, unsigned width, unsigned height) {
  Bytes image = Header(width, height);
  for (std::size_t i = 0; i < pixels.size();) {
    std::size_t j = i;
    while (j < pixels.size() && pixels[j] == pixels[i] && j - i < 128) ++j;
    image.push_back(static_cast<std::uint8_t>(127 + (j - i)));
    image.push_back(pixels[i]);
    i = j;
  }
  return image;
}

void ExpectMatchesModel(const Graph& graph, const Made& made) {
  ASSERT_EQ(0, made.run.status) << made.run.out;
  const Bytes expected =
      EncodeImage(ModelPixels(graph), static_cast<unsigned>(graph.series1.size()), static_cast<unsigned>(graph.height));
  ASSERT_EQ(expected.size(), made.image.size()) << made.path;
  const auto mismatch = std::mismatch(expected.begin(), expected.end(), made.image.begin());
  EXPECT_TRUE(mismatch.first == expected.end()) << made.path << ": first difference at byte "
                                                << (mismatch.first - expected.begin());
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<double> Repeat(double value, int count) { return std::vector<double>(count, value); }

std::vector<double> Join(std::vector<double> a, const std::vector<double>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// --- Packets ---------------------------------------------------------------

TEST(ImageWriterPackets, LongRunsRunsAcrossRowsAndTheFinalPacket) {
  struct Case {
    const char* name;
    Graph graph;
    Bytes packets;
  };
  const Case cases[] = {
      // Row 1: black, then 299 white; row 2: white, then 299 black. The 300
      // white pixels across the row end are 128 + 128 + 44.
      {"300-pixel run", {'C', 2, Join({1}, Repeat(0, 299)), {}},
       {0x80, 0, 0xFF, 255, 0xFF, 255, 0xAB, 255, 0xFF, 0, 0xFF, 0, 0xAA, 0}},
      // Four wide: row 2 black only in column 1, row 3 only in column 4; the
      // three white pixels on either side of that row end are one packet.
      {"runs across rows", {'D', 16, {14, 15, 0, 13}, {}},
       {0x80, 255, 0x80, 0, 0x81, 255, 0x80, 0, 0x85, 255, 0x80, 0, 0xB1, 255, 0x80, 0, 0x80, 255}},
      // The bottom row ends in 128 white pixels.
      {"final packet of 128", {'D', 2, Join({1, 0}, Repeat(1, 128)), {}},
       {0x80, 0, 0x80, 255, 0xFF, 0, 0x80, 255, 0x80, 0, 0xFF, 255}},
      // 257 black pixels across the row end, then a final run of exactly 256.
      {"runs of whole packets", {'D', 2, Join({0}, Repeat(1, 256)), {}},
       {0x80, 255, 0xFF, 0, 0xFF, 0, 0x80, 0, 0xFF, 255, 0xFF, 255}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const Made made = Make(dir, c.graph);
    ASSERT_EQ(0, made.run.status) << c.name << "\n" << made.run.out;
    const Bytes expected =
        Cat(Header(static_cast<unsigned>(c.graph.series1.size()), static_cast<unsigned>(c.graph.height)), c.packets);
    EXPECT_EQ(expected, made.image) << c.name;
  }
}

// Byte for byte against the model, for random graphs of every mode; one is
// large enough to be handed to the file in several blocks.
TEST(ImageWriterPackets, RandomGraphsMatchTheModelAndAreMaximalRuns) {
  std::mt19937_64 random(31337);
  struct Shape {
    char mode;
    bool two;
    int n;
  };
  const Shape shapes[] = {{'C', false, 2},   {'C', true, 57},  {'D', false, 300}, {'D', true, 129},
                          {'E', false, 64},  {'E', true, 33},  {'E', false, 401}, {'C', false, 1000},
                          {'E', true, 2000}, {'D', true, 8}};
  for (const Shape& shape : shapes) {
    Graph graph{shape.mode, 0, {}, {}};
    const int k = shape.mode == 'E' ? (shape.two ? 2 : 1) : 0;
    const int minimum = std::max(2, static_cast<int>((64LL * (k * shape.n + 1) + shape.n - 1) / shape.n));
    graph.height = minimum + static_cast<int>(random() % 120);
    // Some series step between few levels (long runs), some are noise.
    const bool levels = random() % 2 == 0;
    auto value = [&] {
      return levels ? static_cast<double>(random() % 5) : std::ldexp(static_cast<double>(random() >> 11), -40) - 4096.0;
    };
    for (int x = 0; x < shape.n; ++x) graph.series1.push_back(value());
    for (int x = 0; shape.two && x < shape.n; ++x) graph.series2.push_back(value());
    graph.series1[0] = -5000.0;  // High and Low apart in every case
    graph.series1[shape.n - 1] = 5000.0;

    TempDir dir;
    const Made made = Make(dir, graph);
    SCOPED_TRACE(std::string(1, shape.mode) + (shape.two ? " two series" : " one series") + " n=" +
                 std::to_string(shape.n) + " height=" + std::to_string(graph.height));
    ASSERT_EQ(0, made.run.status) << made.run.out;
    ASSERT_GE(made.image.size(), 20u);
    EXPECT_EQ(0u, made.image.size() % 2);
    std::uint64_t pixels = 0;
    for (std::size_t i = 18; i + 1 < made.image.size(); i += 2) {
      ASSERT_GE(made.image[i], 0x80) << "byte " << i;
      pixels += made.image[i] - 127u;
      // A packet is followed by one of the same shade only when it is full.
      if (i + 3 < made.image.size() && made.image[i + 1] == made.image[i + 3]) {
        EXPECT_EQ(0xFF, made.image[i]) << "byte " << i;
      }
    }
    EXPECT_EQ(static_cast<std::uint64_t>(shape.n) * graph.height, pixels);
    ExpectMatchesModel(graph, made);
  }
}

// --- Shades and the value stream ----------------------------------------------

TEST(ImageWriterStream, CountOfOneSeriesOnBackground) {
  // High in column 20 only, so the first 16 pixels of row 1 are background.
  Graph graph{'E', 68, {}, {}};
  for (int x = 1; x < 20; ++x) graph.series1.push_back((x * 37) % 50);
  graph.series1.push_back(100);
  TempDir dir;
  const Made made = Make(dir, graph);
  ASSERT_EQ(0, made.run.status) << made.run.out;
  ASSERT_GE(made.image.size(), 24u);
  EXPECT_EQ(Bytes({0x85, 254, 0x85, 255, 0x83, 254}), Bytes(made.image.begin() + 18, made.image.begin() + 24));
  ExpectMatchesModel(graph, made);
}

TEST(ImageWriterStream, CountOfTwoSeriesCarriesOnlyPixelSix) {
  Graph graph{'E', 132, {}, {}};
  for (int x = 0; x < 20; ++x) {
    graph.series1.push_back(x % 7);
    graph.series2.push_back(6 - x % 5);
  }
  TempDir dir;
  const Made made = Make(dir, graph);
  ASSERT_EQ(0, made.run.status) << made.run.out;
  const Bytes pixels = ExpandPackets(made.image);
  ASSERT_EQ(20u * 132, pixels.size());
  for (unsigned p = 0; p < 64; ++p) EXPECT_EQ(p == 6, CarriesOne(pixels[p])) << "pixel " << p;
  EXPECT_EQ(std::vector<double>({2.0}), DecodeStream(pixels, 1));
  ExpectMatchesModel(graph, made);
}

TEST(ImageWriterStream, NegativeValueSetsTheEighthPixelOfItsDouble) {
  Graph graph{'E', 80, {1.5, -1.5, 3, -3}, {}};
  TempDir dir;
  const Made made = Make(dir, graph);
  ASSERT_EQ(0, made.run.status) << made.run.out;
  const Bytes pixels = ExpandPackets(made.image);
  ASSERT_EQ(4u * 80, pixels.size());
  // Doubles 1 and 2 (pixels 64.. and 128..) differ only in the sign.
  for (unsigned j = 0; j < 64; ++j) {
    if (j != 7) {
      EXPECT_EQ(CarriesOne(pixels[64 + j]), CarriesOne(pixels[128 + j])) << "pixel " << j;
    }
  }
  EXPECT_FALSE(CarriesOne(pixels[64 + 7]));
  EXPECT_TRUE(CarriesOne(pixels[128 + 7]));
  EXPECT_FALSE(CarriesOne(pixels[192 + 7]));
  EXPECT_TRUE(CarriesOne(pixels[256 + 7]));
  ExpectMatchesModel(graph, made);
}

TEST(ImageWriterStream, StreamThatEndsOnTheLastPixel) {
  std::mt19937_64 random(64);
  Graph graph{'E', 65, {}, {}};
  for (int x = 0; x < 63; ++x) {
    const double magnitude = std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(random() % 40) - 60);
    graph.series1.push_back(random() % 2 ? magnitude : -magnitude);
  }
  graph.series1.push_back(1.0 + std::ldexp(1.0, -45));  // pattern bit 7 set: the very last pixel carries a 1
  TempDir dir;
  const Made made = Make(dir, graph);
  ASSERT_EQ(0, made.run.status) << made.run.out;
  const Bytes pixels = ExpandPackets(made.image);
  ASSERT_EQ(64u * 65, pixels.size());
  const std::vector<double> stream = DecodeStream(pixels, 65);
  ASSERT_EQ(65u, stream.size());
  EXPECT_EQ(1.0, stream[0]);
  for (std::size_t i = 0; i < 64; ++i) {
    EXPECT_EQ(0, std::memcmp(&stream[i + 1], &graph.series1[i], sizeof(double))) << "value " << i + 1;
  }
  EXPECT_TRUE(CarriesOne(pixels.back()));
  ExpectMatchesModel(graph, made);
}

TEST(ImageWriterShades, TwoSeriesWithoutStoredValuesAndPrecedence) {
  // Series 2 equals series 1 in every third column: there the primary shade wins.
  Graph base{'C', 40, {}, {}};
  for (int x = 0; x < 30; ++x) {
    base.series1.push_back((x * 7) % 11);
    base.series2.push_back(x % 3 == 0 ? base.series1.back() : (x * 5) % 13);
  }
  for (char mode : {'C', 'D', 'E'}) {
    Graph graph = base;
    graph.mode = mode;
    graph.height = mode == 'E' ? 140 : 40;
    TempDir dir;
    const Made made = Make(dir, graph);
    ASSERT_EQ(0, made.run.status) << made.run.out;
    const Bytes pixels = ExpandPackets(made.image);
    ASSERT_EQ(30u * graph.height, pixels.size());
    const std::set<std::uint8_t> shades(pixels.begin(), pixels.end());
    if (mode != 'E') {
      EXPECT_EQ(std::set<std::uint8_t>({0, 127, 255}), shades) << mode;
    } else {
      EXPECT_EQ(std::set<std::uint8_t>({0, 1, 127, 128, 254, 255}), shades) << mode;
    }
    const auto [low, high] = Extremes(graph);
    for (int x = 1; x <= 30; ++x) {
      const auto row1 = quarvel::RowOfValue(graph.series1[x - 1], low, high - low, graph.height);
      const auto row2 = quarvel::RowOfValue(graph.series2[x - 1], low, high - low, graph.height);
      const std::uint8_t at1 = pixels[(row1 - 1) * 30 + x - 1] & 0xFE;  // the plain shade, bit or not
      const std::uint8_t at2 = pixels[(row2 - 1) * 30 + x - 1];
      EXPECT_EQ(0, at1) << mode << " column " << x;
      if (x % 3 == 1) {
        EXPECT_EQ(0, at2 & 0xFE) << mode << " column " << x << ": both series, primary wins";
      }
    }
    ExpectMatchesModel(graph, made);
  }
}

// --- Progress ----------------------------------------------------------------

// The PNG of many stored values is coded in bands, on two threads where
// there are two processors, and the rows the second thread coded ahead are
// reported at once: the same lines all the same, a row's percentage each
// time it is higher than the row before's.
TEST(ImageWriterProgress, ExactOutputForHeights2And200AndABandedPng) {
  const auto linesFor = [](int height) {
    std::string lines = "\n";
    char line[32];
    for (int y = 1, shown = -1; y <= height; ++y) {
      const int percent = y * 100 / height;
      if (percent == shown || percent == 100) continue;
      std::snprintf(line, sizeof line, "Completed: %3d%%\r", percent);
      lines += line;
      shown = percent;
    }
    return lines;
  };
  std::vector<double> walk(65535);
  std::uint32_t state = 1;
  for (std::size_t i = 1; i < walk.size(); ++i) {
    state = state * 1103515245u + 12345u;
    walk[i] = walk[i - 1] + static_cast<double>(state >> 16 & 0xFF) / 64.0 - 2.0;
  }
  struct Case {
    Graph graph;
    std::string name;
    std::string progress;
  };
  const Case cases[] = {
      {{'C', 2, Join({0}, Repeat(1, 31)), {}}, "graph.tga", "\nCompleted:  50%\r"},
      {{'C', 200, {3, 4}, {}}, "graph.tga", linesFor(200)},
      {{'E', 80, walk, {}}, "graph.png", linesFor(80)},
      {{'E', 3000, walk, walk}, "graph.png", linesFor(3000)},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const Made made = Make(dir, c.graph, c.name);
    EXPECT_EQ(0, made.run.status);
    EXPECT_EQ(CountLines(c.graph) + c.progress + "Completed: 100%\n\nFile " + made.path + " created.\n\n",
              made.run.out)
        << c.name << " height " << c.graph.height;
    EXPECT_EQ("", made.run.err);
  }
}

// Images and /X text are made for everyone to read and write, less what the
// user's umask takes away, as any program's files; nothing is executable.
TEST(CreatedFiles, ModeIsReadWriteForAllLessTheUmask) {
  Graph graph{'E', 100, {3, -1, 4, 1, 5}, {}};
  struct Case {
    int umask;
    mode_t mode;
  };
  for (const Case c : {Case{022, 0644}, Case{027, 0640}, Case{0, 0666}}) {
    SCOPED_TRACE("umask " + std::to_string(c.umask));
    TempDir dir;
    RunOptions options;
    options.umask = c.umask;
    const Made made = Make(dir, graph, "graph.tga", options);
    ASSERT_EQ(0, made.run.status) << made.run.out;
    const std::string text = dir / "values.txt";
    ASSERT_EQ(0, quarvel_test::Run({"/X", made.path, text}, options).status);
    for (const std::string& path : {made.path, text}) {
      SCOPED_TRACE(path);
      struct stat attributes;
      ASSERT_EQ(0, ::stat(path.c_str(), &attributes));
      EXPECT_EQ(c.mode, attributes.st_mode & 07777);
    }
  }
}

// --- The output thread --------------------------------------------------------

// The threads of a running program.
int ThreadsOf(pid_t pid) {
  int threads = 0;
  std::error_code error;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    ++threads;
  }
  return threads;
}

// A cgroup of the cpu controller (v1) with a quota of one processor, made
// for the test and removed afterwards; empty() where none can be made here
// (not root, no such hierarchy).
class OneProcessorCgroup {
 public:
  OneProcessorCgroup() {
    const std::string root = "/sys/fs/cgroup/cpu";
    if (::access((root + "/cpu.cfs_quota_us").c_str(), W_OK) != 0) return;
    const std::string path = root + "/quarvel-test-" + std::to_string(::getpid());
    if (::mkdir(path.c_str(), 0755) != 0) return;
    path_ = path;
    if (!Put("cpu.cfs_period_us", "100000") || !Put("cpu.cfs_quota_us", "100000")) path_.clear();
  }
  ~OneProcessorCgroup() {
    if (!made_.empty()) ::rmdir(made_.c_str());
  }
  bool empty() const { return path_.empty(); }
  std::string procs() const { return path_ + "/cgroup.procs"; }

 private:
  bool Put(const std::string& file, const std::string& text) {
    made_ = path_;
    const int fd = ::open((path_ + "/" + file).c_str(), O_WRONLY);
    const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) ::close(fd);
    return written;
  }
  std::string path_;
  std::string made_;
};

// A large image is written by the output thread where the process may use a
// second processor, by its affinity and its cgroup's CPU quota, and by the
// drawing itself where it may not: seen in the threads of the program while
// a write is held, against a run on one processor (a sanitizer may add
// threads of its own). How many processors the process may use is read
// from the system's own files, which nothing else would notice were they
// misread.
TEST(ImageWriterThread, TheOutputThreadRunsWhereASecondProcessorMay) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += std::to_string(i * 7919 % 30011) + "\n";
  TempDir dir;
  const std::string values = dir.Write("noise.txt", text);
  cpu_set_t allowed;
  ASSERT_EQ(0, ::sched_getaffinity(0, sizeof allowed, &allowed));
  int firstCpu = 0;
  while (!CPU_ISSET(firstCpu, &allowed)) ++firstCpu;
  const bool twoOrMore = CPU_COUNT(&allowed) >= 2 && quarvel::UsableProcessorCount() >= 2;
  const OneProcessorCgroup oneProcessor;
  if (oneProcessor.empty()) std::printf("note: no cgroup with a CPU quota can be made here\n");

  struct Case {
    const char* name;
    quarvel_test::ChildStart start;
    bool thread;
  };
  std::vector<Case> cases;
  cases.push_back({"on one processor", {}, false});
  cases.back().start.onlyCpu = firstCpu;
  cases.push_back({"as the test runs", {}, twoOrMore});
  if (!oneProcessor.empty()) {
    cases.push_back({"in a cgroup with a quota of one processor", {}, false});
    cases.back().start.cgroupProcs = oneProcessor.procs();
  }
  // The held write comes after the ones the drawing makes itself, when the
  // thread has started if it starts at all.
  const std::string held = std::to_string(quarvel::kInlineBeforeThread / quarvel::kImagePlan.handOver + 2);
  int alone = -1;  // the threads of the run on one processor
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fifo = dir / "hold.fifo";
    ::unlink(fifo.c_str());
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    const std::string image = dir / "out.tga";
    ::unlink(image.c_str());
    const int out = quarvel_test::CreateFileFd(dir / "stdout.txt");
    quarvel_test::Child child(quarvel_test::FaultProgramPath(), {"/C", image, "400", values}, out, out,
                              {{"QUARVEL_HOLD_WRITE", fifo}, {"QUARVEL_HOLD_WRITE_AT", held}}, c.start);
    ::close(out);
    const int release = quarvel_test::OpenFifoWriter(fifo);
    ASSERT_GE(release, 0) << "the program never reached the held write";
    const int threads = ThreadsOf(child.pid());
    if (alone < 0) alone = threads;
    // ThreadSanitizer starts a thread of its own beside the first one made.
    if (c.thread) {
      EXPECT_GT(threads, alone);
    } else {
      EXPECT_EQ(alone, threads);
    }
    quarvel_test::Feed(release, "x");
    ::close(release);
    EXPECT_EQ(0, child.Wait()) << ReadFile(dir / "stdout.txt");
  }
}

// --- Failures ----------------------------------------------------------------

// A failed write deletes the half-written image: it would pass for a graph of
// part of the values. Only when that deletion fails too (where the image
// stands under a hidden name until it is whole) does the part stay, under
// that name, and it is then exactly the bytes that were written. After the first
// hand-overs the writes happen on the output thread (with two processors),
// so a failure there must stop the drawing while further blocks are queued.
TEST(ImageWriterFailures, WriteFailureLeavesNoPartialImage) {
  std::mt19937_64 random(5);
  Graph graph{'E', 400, {}, {}};
  for (int x = 0; x < 20000; ++x) graph.series1.push_back(static_cast<double>(random() % 100000) / 7.0);
  TempDir dir;
  const Made full = Make(dir, graph, "full.tga");
  ASSERT_EQ(0, full.run.status);
  const std::size_t handOver = quarvel::kImagePlan.handOver;
  // The hand-overs after the first inlineWrites go to the output thread.
  const long inlineWrites = static_cast<long>(quarvel::kInlineBeforeThread / handOver);
  ASSERT_GT(full.image.size(), (inlineWrites + 8) * handOver) << "the image must take many hand-overs";
  const std::string rows = full.run.out.substr(0, full.run.out.find("Completed: 100%"));

  struct Case {
    const char* name;
    long long limit;    // file size limit, -1 none
    int failingWrite;   // the write() that fails with EIO, 0 none
    bool inRows;        // the failure comes before the last row is drawn
  };
  const long long threadStart = static_cast<long long>(quarvel::kInlineBeforeThread);
  const Case cases[] = {
      {"the second hand-over stops at the file size limit", static_cast<long long>(handOver) + 10000, 0, true},
      {"the second write fails", -1, 2, true},
      {"a hand-over of the output thread stops at the file size limit", threadStart + 10000, 0, true},
      {"the second write of the output thread fails", -1, static_cast<int>(inlineWrites) + 2, true},
      {"every row is written and only the final hand-over fails", static_cast<long long>(full.image.size()) - 1, 0,
       false},
  };
  for (const Case& c : cases) {
    for (const bool failDelete : {false, true}) {
      RunOptions options;
      options.fileSizeLimit = c.limit;
      options.ignoreFileSizeSignal = true;
      if (c.failingWrite != 0) options.program = quarvel_test::FaultProgramPath();
      if (failDelete) {
        quarvel_test::UsePendingWay(quarvel_test::PendingWay::kHiddenRenamed, &options);
        options.env["QUARVEL_FAIL_DELETE"] = "1";
      }
      if (c.failingWrite != 0) options.env["QUARVEL_FAIL_WRITE"] = std::to_string(c.failingWrite);
      const std::string name = "cut" + std::to_string(&c - cases) + (failDelete ? "-kept" : "") + ".tga";
      const Made cut = Make(dir, graph, name, options);
      SCOPED_TRACE(std::string(c.name) + (failDelete ? ", the deletion fails" : ""));
      EXPECT_EQ(1, cut.run.status);
      EXPECT_FALSE(dir.Exists(name));
      const std::string kept = dir.HiddenFileOf(name);
      ASSERT_EQ(failDelete, !kept.empty());
      std::string message = "\n\nError: cannot write to file " + cut.path + "\n\n";
      if (failDelete) message += "\nError: cannot delete file " + kept + "\n\n";
      ASSERT_GE(cut.run.out.size(), message.size());
      EXPECT_EQ(message, cut.run.out.substr(cut.run.out.size() - message.size()));
      const std::string before = cut.run.out.substr(0, cut.run.out.size() - message.size());
      if (c.inRows) {
        EXPECT_LT(before.size(), rows.size());
        EXPECT_EQ(rows.substr(0, before.size()), before);
      } else {
        EXPECT_EQ(rows, before);
      }
      if (failDelete) {
        const Bytes part = ReadBytes(kept);
        if (c.limit >= 0) {
          EXPECT_EQ(static_cast<std::size_t>(c.limit), part.size());
        } else {
          // The hand-overs before the failed one: whole blocks.
          EXPECT_GE(part.size(), static_cast<std::size_t>(c.failingWrite - 1) * handOver);
          EXPECT_EQ(0u, part.size() % 8192);
        }
        EXPECT_TRUE(std::equal(part.begin(), part.end(), full.image.begin()));
      }
    }
  }
}

// A PNG whose write fails ends the same way: the message, status 1 and no
// file, at the file size limit in its first hand-over or in its last.
TEST(ImageWriterFailures, PngWriteFailureLeavesNothing) {
  std::mt19937_64 random(6);
  Graph graph{'E', 300, {}, {}};
  for (int x = 0; x < 50000; ++x) {
    graph.series1.push_back(static_cast<double>(random() % 100000) / 7.0);
    graph.series2.push_back(static_cast<double>(random() % 100000) / 3.0);
  }
  TempDir dir;
  const Made full = Make(dir, graph, "full.png");
  ASSERT_EQ(0, full.run.status);
  ASSERT_GT(full.image.size(), 2 * quarvel::kImagePlan.handOver);
  for (const long long limit : {10000LL, static_cast<long long>(full.image.size()) - 1}) {
    SCOPED_TRACE("file size limit " + std::to_string(limit));
    RunOptions options;
    options.fileSizeLimit = limit;
    options.ignoreFileSizeSignal = true;
    const Made cut = Make(dir, graph, "cut.png", options);
    EXPECT_EQ(1, cut.run.status);
    const std::string message = "\n\nError: cannot write to file " + cut.path + "\n\n";
    ASSERT_GE(cut.run.out.size(), message.size());
    EXPECT_EQ(message, cut.run.out.substr(cut.run.out.size() - message.size()));
    EXPECT_FALSE(dir.Exists("cut.png"));
    EXPECT_EQ("", dir.HiddenFileOf("cut.png"));
  }
}

// A write that fails first, one in the middle or the last one ends the run
// with the message and no image, whether the writes after it would succeed
// or not: an image with a piece missing is no success.
TEST(ImageWriterFailures, FailedWriteOfAnyOneBlock) {
  std::mt19937_64 random(11);
  Graph graph{'E', 6000, {}, {}};
  for (int x = 0; x < 1000; ++x) graph.series1.push_back(static_cast<double>(random() % 100000) / 7.0);
  TempDir dir;
  const Made full = Make(dir, graph, "full.tga");
  ASSERT_EQ(0, full.run.status);
  // A row of 1000 pixels takes less than a block, so every hand-over but the
  // last is exactly the hand-over size, and the last one the rest.
  const std::size_t handOver = quarvel::kImagePlan.handOver;
  const std::size_t writes = (full.image.size() + handOver - 1) / handOver;
  ASSERT_GT(full.image.size(), quarvel::kInlineBeforeThread + 2 * handOver)
      << "the image must take several writes, some of them on the output thread";
  const std::string rows = full.run.out.substr(0, full.run.out.find("Completed: 100%"));

  for (const std::size_t failing : {std::size_t{1}, std::size_t{2}, writes / 2, writes, writes + 1}) {
    SCOPED_TRACE("write " + std::to_string(failing) + " of " + std::to_string(writes) + " fails");
    RunOptions options;
    options.program = quarvel_test::FaultProgramPath();
    options.env["QUARVEL_FAIL_WRITE"] = std::to_string(failing);
    const std::string name = "cut" + std::to_string(failing) + ".tga";
    const Made cut = Make(dir, graph, name, options);
    EXPECT_EQ("", cut.run.err);
    if (failing > writes) {  // no such write: the run is as without the switch
      EXPECT_EQ(0, cut.run.status) << cut.run.out;
      EXPECT_EQ(full.image, cut.image);
      continue;
    }
    EXPECT_EQ(1, cut.run.status);
    const std::string message = "\n\nError: cannot write to file " + cut.path + "\n\n";
    ASSERT_GE(cut.run.out.size(), message.size());
    EXPECT_EQ(message, cut.run.out.substr(cut.run.out.size() - message.size()));
    const std::string before = cut.run.out.substr(0, cut.run.out.size() - message.size());
    EXPECT_EQ(rows.substr(0, before.size()), before);
    EXPECT_FALSE(dir.Exists(name));
  }
}

// A close that reports an error (a full disk may only show there) is a
// failed write, not a created image.
TEST(ImageWriterFailures, FailedCloseIsAWriteFailure) {
  Graph graph{'C', 40, {}, {}};
  for (int x = 0; x < 50; ++x) graph.series1.push_back(x % 9);
  TempDir dir;
  RunOptions options;
  options.program = quarvel_test::FaultProgramPath();
  options.env["QUARVEL_FAIL_CLOSE"] = "1";
  const Made made = Make(dir, graph, "closed.tga", options);
  const Made good = Make(dir, graph, "good.tga");
  ASSERT_EQ(0, good.run.status);
  EXPECT_EQ(1, made.run.status);
  const std::string expected = good.run.out.substr(0, good.run.out.find("\nFile ")) +
                               "\n\nError: cannot write to file " + made.path + "\n\n";
  EXPECT_EQ(expected, made.run.out);
  EXPECT_FALSE(dir.Exists("closed.tga"));
}

TEST(ImageWriterFailures, EachAllocationOfACreateRun) {
  struct Case {
    Graph graph;
    // the value series, the column rows of each series, then the writer's:
    // packet staging area, sorted columns, column sets, where the words of
    // the row before ended
    int allocations;
    int seriesAllocations;
  };
  const Case cases[] = {
      {{'C', 40, {1, 2, 3, 4, 5}, {}}, 6, 1},
      {{'E', 150, {1, 2, 3, 4, 5}, {5, 4, 3, 2, 1}}, 8, 2},
  };
  for (const Case& c : cases) {
    for (int failing = 1; failing <= c.allocations + 1; ++failing) {
      TempDir dir;
      RunOptions options;
      options.program = quarvel_test::FaultProgramPath();
      options.env["QUARVEL_FAIL_ALLOCATION"] = std::to_string(failing);
      const Made made = Make(dir, c.graph, "graph.tga", options);
      SCOPED_TRACE(std::to_string(c.seriesAllocations) + " series, allocation " + std::to_string(failing));
      if (failing > c.allocations) {
        // Past the last allocation nothing fails: the count above is exact.
        EXPECT_EQ(0, made.run.status) << made.run.out;
        EXPECT_TRUE(dir.Exists("graph.tga"));
        continue;
      }
      EXPECT_EQ(1, made.run.status);
      const std::string counts = failing <= c.seriesAllocations ? "" : CountLines(c.graph);
      EXPECT_EQ(counts + "\nError: cannot allocate enough memory\n\n", made.run.out);
      EXPECT_FALSE(dir.Exists("graph.tga"));
    }
  }
}

// Waits until the program opens the FIFO for reading; -1 if it never does.
int OpenFifoForWriting(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    if (errno != ENXIO) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

// The program has tested the output path before it reads the values; what
// appears there afterwards, even a symbolic link that leads nowhere and so
// looks absent to an existence test, is left alone.
TEST(ImageWriterFailures, OutputPathThatAppearsWhileTheValuesAreRead) {
  enum class Intruder { kFile, kDirectory, kDanglingLink };
  for (const Intruder intruder : {Intruder::kFile, Intruder::kDirectory, Intruder::kDanglingLink}) {
    TempDir dir;
    const std::string fifo = dir / "values.fifo";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    const std::string output = dir / "graph.tga";
    const std::string target = dir / "elsewhere.tga";
    const Graph graph{'C', 40, {1, 5, 2, 8, 3}, {}};

    RunResult result;
    std::thread runner([&] { result = quarvel_test::Run({"/C", output, "40", fifo}); });
    const int fd = OpenFifoForWriting(fifo);
    if (fd < 0) {
      runner.join();
      FAIL() << "the program never opened the value file\n" << result.out;
    }
    switch (intruder) {
      case Intruder::kFile:
        quarvel_test::WriteFile(output, "not an image\n");
        break;
      case Intruder::kDirectory:
        EXPECT_EQ(0, ::mkdir(output.c_str(), 0700));
        break;
      case Intruder::kDanglingLink:
        EXPECT_EQ(0, ::symlink(target.c_str(), output.c_str()));
        break;
    }
    const std::string text = ValuesText(graph.series1);
    EXPECT_EQ(static_cast<ssize_t>(text.size()), ::write(fd, text.data(), text.size()));
    ::close(fd);
    runner.join();

    SCOPED_TRACE(static_cast<int>(intruder));
    EXPECT_EQ(1, result.status);
    EXPECT_EQ(CountLines(graph) + "\nError: output file " + output + " already exists\n\n", result.out);
    struct stat attributes;
    ASSERT_EQ(0, ::lstat(output.c_str(), &attributes));
    switch (intruder) {
      case Intruder::kFile:
        EXPECT_TRUE(S_ISREG(attributes.st_mode));
        EXPECT_EQ("not an image\n", ReadFile(output));
        break;
      case Intruder::kDirectory:
        EXPECT_TRUE(S_ISDIR(attributes.st_mode));
        EXPECT_EQ(0, ::rmdir(output.c_str())) << "the directory must still be empty";
        break;
      case Intruder::kDanglingLink: {
        EXPECT_TRUE(S_ISLNK(attributes.st_mode));
        char link[4096];
        const ssize_t length = ::readlink(output.c_str(), link, sizeof link);
        EXPECT_EQ(target, std::string(link, length > 0 ? static_cast<std::size_t>(length) : 0));
        EXPECT_FALSE(dir.Exists("elsewhere.tga")) << "nothing may be created behind the link";
        break;
      }
    }
  }
}

}  // namespace
