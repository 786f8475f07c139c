#include "driver/driver.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include "builder/image_writer.h"
#include "builder/plot_raster.h"
#include "builder/value_input.h"
#include "extract/extract.h"
#include "output/messages.h"
#include "platform/platform.h"

namespace quarvel {

namespace {

// The version is the build's (CMake's project version), so that the usage
// text, --version and the packages never disagree.
constexpr const char* kVersion = QUARVEL_VERSION;
constexpr int kMinHeight = 2;
constexpr int kMaxHeight = 65535;

enum class RunMode { kNone, kCreate, kExtract };

// The C library's decimal conversion of text to int (leading white space, one
// sign, digits up to the first non-digit, 0 without digits), except that text
// beyond the range of int saturates instead of being undefined.
int ParseHeight(const char* text) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  std::int64_t magnitude = 0;
  const std::int64_t limit = static_cast<std::int64_t>(INT_MAX) + 1;
  for (; *p >= '0' && *p <= '9'; ++p) {
    magnitude = magnitude * 10 + (*p - '0');
    if (magnitude > limit) magnitude = limit;
  }
  if (negative) return static_cast<int>(-magnitude);
  return magnitude > INT_MAX ? INT_MAX : static_cast<int>(magnitude);
}

void PrintUsage() {
  Print("Quarvel v", kVersion, " creates a simple wide (line) graph without any x-axis adjustments.\n");
  Print(
      "The width, in pixels, of this graph is equal to the number of x-axis values. So\n"
      "each record is represented, and different y-axis values can be compared.\n\n"
      "Usage: QUARVEL.EXE </C|/D|/E> <output> <height> <input> [<input2>]\n"
      "       QUARVEL.EXE </X> <input> <output>\n\n"
      "Example: QUARVEL.EXE /E DEMO.TGA 768 SP500MA5.TXT VIX.TXT\n"
      "         QUARVEL.EXE /X DEMO.TGA DEMO.TXT\n\n"
      "/C, -c: connect individual points (line graph)\n"
      "/D, -d: do not connect individual points\n"
      "/E, -e: connect individual points (line graph), store values in image\n"
      "/X, -x: extract values from image\n"
      "output: output file (a name ending in .png gives a PNG, any other a TGA)\n"
      "height: height, in pixels, of the graph (range 2-65535)\n"
      "input:  input file (input2: optional secondary input file)\n\n"
      "Input file format: one value per line. If a secondary input text file is\n"
      "used, then the number of values must be equal to the number of values in\n"
      "the first input file.\n");
}

int RefuseWithUsage(const char* message) {
  Print(message);
  PrintUsage();
  return 1;
}

int RefuseArgumentCount() { return RefuseWithUsage("\nError: invalid number of arguments\n\n"); }

// The requests for help and version that package tools, scripts and users
// make of any command-line program. Only these exact spellings, and only as
// the one argument: every other command line is read as it always was.
bool IsHelpRequest(const char* argument) {
  return std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0 ||
         std::strcmp(argument, "/?") == 0;
}
bool IsVersionRequest(const char* argument) { return std::strcmp(argument, "--version") == 0; }

int CreateGraph(const char* outputPath, int height, const char* input1, const char* input2,
                GraphStyle style, std::uint8_t storedSeriesCount) {
  ValueSeries series;
  if (!LoadValueSeries(input1, input2, height, storedSeriesCount, &series)) return 1;

  SeriesColumns columns1;
  SeriesColumns columns2;
  switch (PlotValueSeries(series, height, style, &columns1, input2 != nullptr ? &columns2 : nullptr)) {
    case PlotResult::kPlotted:
      break;
    case PlotResult::kFailed:
      return 1;
    case PlotResult::kBreak:
      return 0;  // ends quietly: nothing has been written
  }

  GraphPicture picture;
  picture.width = series.count;
  picture.height = height;
  picture.primary = columns1.get();
  picture.secondary = input2 != nullptr ? columns2.get() : nullptr;
  picture.series1 = series.series1.get();
  picture.series2 = series.series2.get();
  return WriteGraphImage(outputPath, picture);
}

int RunCommand(int argc, const char* const* argv) {
  const BreakHandlerGuard breakHandler;

  GraphStyle style = GraphStyle::kNone;
  std::uint8_t storedSeriesCount = 0;
  RunMode mode = RunMode::kNone;

  if (argc == 2 && IsHelpRequest(argv[1])) {
    PrintUsage();
    return 0;
  }
  if (argc == 2 && IsVersionRequest(argv[1])) {
    Print("quarvel ", kVersion, "\n");
    return 0;
  }

  if (argc > 3) {
    const char* token = argv[1];
    if (std::strlen(token) == 2 && (token[0] == '/' || token[0] == '-')) {
      switch (token[1]) {
        case 'c':
        case 'C':
          style = GraphStyle::kLines;
          mode = RunMode::kCreate;
          break;
        case 'd':
        case 'D':
          style = GraphStyle::kPoints;
          mode = RunMode::kCreate;
          break;
        case 'e':
        case 'E':
          style = GraphStyle::kLines;
          storedSeriesCount = static_cast<std::uint8_t>(argc - 4);
          mode = RunMode::kCreate;
          break;
        case 'x':
        case 'X':
          mode = RunMode::kExtract;
          break;
        default:
          break;
      }
    }
  }

  if (mode == RunMode::kExtract) {
    if (argc != 4) return RefuseArgumentCount();
    if (!PathExists(argv[2])) {
      PrintInputMissing(argv[2]);
      return 1;
    }
    if (PathExists(argv[3])) {
      PrintOutputExists(argv[3]);
      return 1;
    }
    return ExtractValues(argv[2], argv[3]);
  }

  if (mode == RunMode::kCreate && argc != 5 && argc != 6) return RefuseArgumentCount();
  if (argc < 4) return RefuseArgumentCount();
  if (style == GraphStyle::kNone) return RefuseWithUsage("\nError: invalid graph type\n\n");
  if (PathExists(argv[2])) {
    PrintOutputExists(argv[2]);
    return 1;
  }
  const int height = ParseHeight(argv[3]);
  if (height < kMinHeight || height > kMaxHeight) {
    Print("\nError: invalid height (\"", argv[3], "\"), valid range is 2-65535\n\n");
    PrintUsage();
    return 1;
  }
  if (!PathExists(argv[4])) {
    PrintInputMissing(argv[4]);
    return 1;
  }
  const char* input2 = argc == 6 ? argv[5] : nullptr;
  if (input2 != nullptr && !PathExists(input2)) {
    Print("\nError: second input file ", input2, " doesn't exist\n\n");
    return 1;
  }
  return CreateGraph(argv[2], height, argv[4], input2, style, storedSeriesCount);
}

}  // namespace

int RunQuarvel(int argc, const char* const* argv) {
  // The program's own blocks come without throwing, but the standard
  // library's strings and threads (file names in the platform layer, the
  // processor count from the cgroup files) allocate by throwing. Such a
  // throw ends here, every file and block it owned given back on the way.
  try {
    return RunCommand(argc, argv);
  } catch (const std::bad_alloc&) {
    PrintNoMemory();
    return 1;
  }
}

}  // namespace quarvel
