#include "builder/value_input.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "image/graph_image.h"
#include "numbers/value_printer.h"
#include "numbers/value_scanner.h"
#include "output/messages.h"

namespace quarvel {

namespace {

constexpr unsigned char kCtrlZ = 0x1A;

// The bytes of a value file without a Ctrl-Z standing as the very last byte
// of the file (an old end-of-file mark); a Ctrl-Z anywhere else is ordinary
// text. It works on pipes and FIFOs as well, by holding a Ctrl-Z that ends a
// read back until it knows whether anything follows.
//
// Editors on Windows save text with a byte-order mark first. ReadStart looks
// at the first bytes before anything is scanned: a UTF-8 mark is dropped (no
// number can start with it, so such a file was never readable as values),
// and UTF-16 text, whose every other byte is zero, is recognised so that it
// can be refused by name instead of being read as one long word.
class ValueFileSource final : public ScannerInput {
 public:
  enum class Start { kText, kUtf16, kFailed };

  explicit ValueFileSource(int fd) : fd_(fd) {}

  // Called once, before the first Refill. The bytes read here (a whole first
  // block on a plain file, as many reads as it takes for three bytes on a
  // pipe) are handed out by the first Refill.
  Start ReadStart() {
    std::size_t size = 0;
    while (size < sizeof kUtf8Mark) {
      const std::ptrdiff_t got = ReadSome(fd_, buffer_ + size, sizeof buffer_ - size);
      if (got < 0) return Start::kFailed;
      if (got == 0) {
        ended_ = true;
        break;
      }
      size += static_cast<std::size_t>(got);
    }
    if (size >= 2 && ((buffer_[0] == 0xFF && buffer_[1] == 0xFE) || (buffer_[0] == 0xFE && buffer_[1] == 0xFF))) {
      return Start::kUtf16;
    }
    startFirst_ = size >= sizeof kUtf8Mark && std::equal(kUtf8Mark, kUtf8Mark + sizeof kUtf8Mark, buffer_)
                      ? sizeof kUtf8Mark
                      : 0;
    startLast_ = size;
    return Start::kText;
  }

  Fill Refill(const unsigned char** first, const unsigned char** last) override {
    for (;;) {
      std::size_t from = 0;
      std::size_t size = 0;
      if (startFirst_ < startLast_) {
        from = startFirst_;
        size = startLast_;
        startFirst_ = startLast_ = 0;
      } else {
        if (holdingCtrlZ_) buffer_[size++] = kCtrlZ;
        // At the end a held Ctrl-Z is dropped.
        if (ended_) return Fill::kEnd;
        const std::ptrdiff_t got = ReadSome(fd_, buffer_ + size, sizeof buffer_ - size);
        if (got < 0) return Fill::kFailed;  // a held Ctrl-Z stays held for a retry
        if (got == 0) {
          ended_ = true;
          return Fill::kEnd;
        }
        size += static_cast<std::size_t>(got);
      }
      // A Ctrl-Z last in what the start read found is dropped when that was
      // the whole file, and held like any other otherwise.
      const bool ctrlZLast = buffer_[size - 1] == kCtrlZ;
      holdingCtrlZ_ = ctrlZLast && !ended_;
      if (ctrlZLast) --size;
      if (size > from) {
        *first = buffer_ + from;
        *last = buffer_ + size;
        return Fill::kBytes;
      }
    }
  }

 private:
  static constexpr unsigned char kUtf8Mark[] = {0xEF, 0xBB, 0xBF};

  int fd_;
  bool ended_ = false;
  bool holdingCtrlZ_ = false;
  std::size_t startFirst_ = 0;  // the bytes ReadStart read and Refill has yet
  std::size_t startLast_ = 0;   // to hand out, the mark left out
  unsigned char buffer_[16384];
};

enum class ReadResult { kDone, kTooMany, kNotFinite, kReadFailed };

struct Extremes {
  bool set = false;
  double high = 0.0;
  double low = 0.0;
};

// fscanf "%lf" until the end of input; *count is the number of values read.
// A text that is not a number still counts as a value (left at its zero fill),
// and a text that starts like no number is not consumed, so a word among the
// numbers runs the count past the maximum.
ReadResult ReadSeries(ValueScanner* scanner, double* slots, int* count, Extremes* extremes) {
  int c = 0;
  for (;;) {
    double value = 0.0;
    const ValueScanner::Result scanned = scanner->Next(&value);
    // A failed read is no end of file: a graph of part of the values must not
    // pass for the whole.
    if (scanned == ValueScanner::Result::kEnd) {
      if (scanner->ReadFailed()) return ReadResult::kReadFailed;
      *count = c;
      return ReadResult::kDone;
    }
    ++c;
    if (c > kMaxValues) return ReadResult::kTooMany;
    if (scanned == ValueScanner::Result::kConverted) slots[c] = value;
    const double stored = slots[c];
    if (!std::isfinite(stored)) return ReadResult::kNotFinite;
    if (!extremes->set) {
      extremes->high = extremes->low = stored;
      extremes->set = true;
    } else {
      if (stored > extremes->high) extremes->high = stored;
      if (stored < extremes->low) extremes->low = stored;
    }
  }
}

// Opens, reads and closes one value file; prints the message of a failure.
// role names the file in the message about its encoding: "input file" or
// "second input file".
bool ReadValueFile(const char* path, const char* role, double* slots, int* count, Extremes* extremes) {
  UniqueFd fd;
  if (!OpenForReading(path, &fd)) {
    PrintCannotOpenInput(path);
    return false;
  }
  ValueFileSource source(fd.get());
  switch (source.ReadStart()) {
    case ValueFileSource::Start::kText:
      break;
    case ValueFileSource::Start::kUtf16:
      fd.Reset();
      Print("\nError: ", role, " ", path, " is UTF-16 text, save it as plain text or UTF-8\n\n");
      return false;
    case ValueFileSource::Start::kFailed:
      fd.Reset();
      PrintCannotReadInput(path);
      return false;
  }
  ValueScanner scanner(&source);
  const ReadResult result = ReadSeries(&scanner, slots, count, extremes);
  fd.Reset();
  switch (result) {
    case ReadResult::kDone:
      return true;
    case ReadResult::kTooMany:
      Print("\nError: maximum number of x-axis values is ", DecimalText(kMaxValues), "\n\n");
      return false;
    case ReadResult::kNotFinite:
      Print("\nError: invalid value in file ", path, "\n\n");
      return false;
    case ReadResult::kReadFailed:
      PrintCannotReadInput(path);
      return false;
  }
  return false;
}

}  // namespace

bool LoadValueSeries(const char* path1, const char* path2, int height,
                     std::uint8_t storedSeriesCount, ValueSeries* out) {
  ValueSeries series;
  Extremes extremes;

  series.series1 = AllocateZeroedArray<double>(kSeriesSlots);
  if (!series.series1) {
    PrintNoMemory();
    return false;
  }
  int n = 0;
  if (!ReadValueFile(path1, "input file", series.series1.get(), &n, &extremes)) return false;
  series.series1[0] = static_cast<double>(storedSeriesCount);
  if (n < 2) {
    Print("\nError: less than 2 values found in file ", path1, "\n\n");
    return false;
  }

  if (!PictureHoldsStream(storedSeriesCount, static_cast<unsigned>(n), static_cast<unsigned>(height))) {
    Print("\nError: insufficient height to store values\n\n");
    return false;
  }

  if (path2 != nullptr) {
    series.series2 = AllocateZeroedArray<double>(kSeriesSlots);
    if (!series.series2) {
      PrintNoMemory();
      return false;
    }
    int m = 0;
    if (!ReadValueFile(path2, "second input file", series.series2.get(), &m, &extremes)) return false;
    if (m != n) {
      Print("\nError: not exactly ", DecimalText(n), " values found in file ", path2, "\n\n");
      return false;
    }
  }

  Print("\nNumber of values: ", DecimalText(n), "\n");
  Print("High: ", Fixed6Text(extremes.high), "\n");
  Print("Low: ", Fixed6Text(extremes.low), "\n");

  if (extremes.high == extremes.low) {
    Print("\nError: highest value equal to lowest value\n\n");
    return false;
  }
  // Finite extremes can still be too far apart for their difference to be a
  // double; the scaling into rows needs a finite span.
  if (!std::isfinite(extremes.high - extremes.low)) {
    Print("\nError: range of values too large\n\n");
    return false;
  }

  series.count = n;
  series.high = extremes.high;
  series.low = extremes.low;
  *out = std::move(series);
  return true;
}

}  // namespace quarvel
