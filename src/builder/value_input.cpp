#include "builder/value_input.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <unistd.h>

namespace quarvel {

namespace {

constexpr unsigned char kCtrlZ = 0x1A;

// A read-only stream over a value file that never delivers a Ctrl-Z standing
// as the very last byte of the file (an old end-of-file mark); a Ctrl-Z
// anywhere else is ordinary text. It works on pipes and FIFOs as well, by
// holding a trailing Ctrl-Z back until it knows whether anything follows.
struct ValueFileSource {
  int fd = -1;
  bool ended = false;
  std::size_t begin = 0;
  std::size_t end = 0;
  unsigned char buffer[16384];
};

extern "C" ssize_t ReadSourceBytes(void* cookie, char* out, std::size_t size) {
  auto* source = static_cast<ValueFileSource*>(cookie);
  if (size == 0) return 0;
  for (;;) {
    const std::size_t available = source->end - source->begin;
    std::size_t deliverable = available;
    if (available > 0 && source->buffer[source->end - 1] == kCtrlZ) --deliverable;
    if (deliverable > 0) {
      const std::size_t n = deliverable < size ? deliverable : size;
      std::memcpy(out, source->buffer + source->begin, n);
      source->begin += n;
      return static_cast<ssize_t>(n);
    }
    // Nothing but perhaps a held Ctrl-Z: at the end it is dropped.
    if (source->ended) return 0;
    source->begin = 0;
    source->end = available;
    if (available == 1) source->buffer[0] = kCtrlZ;
    const std::ptrdiff_t got =
        ReadSome(source->fd, source->buffer + source->end, sizeof source->buffer - source->end);
    if (got < 0) return -1;  // the stream reports it through ferror
    if (got == 0) {
      source->ended = true;
    } else {
      source->end += static_cast<std::size_t>(got);
    }
  }
}

extern "C" int CloseSource(void* cookie) {
  auto* source = static_cast<ValueFileSource*>(cookie);
  ::close(source->fd);
  source->fd = -1;
  return 0;
}

enum class ReadResult { kDone, kTooMany, kNotFinite, kReadFailed };

struct Extremes {
  bool set = false;
  double high = 0.0;
  double low = 0.0;
};

// fscanf "%lf" until the end of input; *count is the number of values read.
// A text that is not a number still counts as a value (left at its zero fill)
// and is not consumed, so a word among the numbers runs the count past the
// maximum.
ReadResult ReadSeries(std::FILE* file, double* slots, int* count, Extremes* extremes) {
  int c = 0;
  for (;;) {
    double value = 0.0;
    const int converted = std::fscanf(file, "%lf", &value);
    // A failed read is no end of file: a graph of part of the values must not
    // pass for the whole.
    if (converted == EOF) {
      if (std::ferror(file)) return ReadResult::kReadFailed;
      *count = c;
      return ReadResult::kDone;
    }
    ++c;
    if (c > kMaxValues) return ReadResult::kTooMany;
    if (converted == 1) slots[c] = value;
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
bool ReadValueFile(const char* path, double* slots, int* count, Extremes* extremes) {
  UniqueFd fd;
  if (!OpenForReading(path, &fd)) {
    std::printf("\nError: cannot open input file %s\n\n", path);
    return false;
  }
  ValueFileSource source;
  source.fd = fd.get();
  const cookie_io_functions_t functions = {ReadSourceBytes, nullptr, nullptr, CloseSource};
  UniqueFile file(fopencookie(&source, "r", functions));
  if (!file) {
    std::printf("\nError: cannot open input file %s\n\n", path);
    return false;
  }
  fd.Release();  // the stream closes it now
  const ReadResult result = ReadSeries(file.get(), slots, count, extremes);
  file.reset();
  switch (result) {
    case ReadResult::kDone:
      return true;
    case ReadResult::kTooMany:
      std::printf("\nError: maximum number of x-axis values is %d\n\n", kMaxValues);
      return false;
    case ReadResult::kNotFinite:
      std::printf("\nError: invalid value in file %s\n\n", path);
      return false;
    case ReadResult::kReadFailed:
      std::printf("\nError: cannot read input file %s\n\n", path);
      return false;
  }
  return false;
}

void PrintNoMemory() { std::printf("\nError: cannot allocate enough memory\n\n"); }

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
  if (!ReadValueFile(path1, series.series1.get(), &n, &extremes)) return false;
  series.series1[0] = static_cast<double>(storedSeriesCount);
  if (n < 2) {
    std::printf("\nError: less than 2 values found in file %s\n\n", path1);
    return false;
  }

  const std::uint64_t pixels = static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(height);
  const std::uint64_t bitsRequired = 64u * (static_cast<std::uint64_t>(storedSeriesCount) * n + 1);
  if (pixels < bitsRequired) {
    std::printf("\nError: insufficient height to store values\n\n");
    return false;
  }

  if (path2 != nullptr) {
    series.series2 = AllocateZeroedArray<double>(kSeriesSlots);
    if (!series.series2) {
      PrintNoMemory();
      return false;
    }
    int m = 0;
    if (!ReadValueFile(path2, series.series2.get(), &m, &extremes)) return false;
    if (m != n) {
      std::printf("\nError: not exactly %d values found in file %s\n\n", n, path2);
      return false;
    }
  }

  std::printf("\nNumber of values: %d\n", n);
  std::printf("High: %lf\n", extremes.high);
  std::printf("Low: %lf\n", extremes.low);

  if (extremes.high == extremes.low) {
    std::printf("\nError: highest value equal to lowest value\n\n");
    return false;
  }
  // Finite extremes can still be too far apart for their difference to be a
  // double; the scaling into rows needs a finite span.
  if (!std::isfinite(extremes.high - extremes.low)) {
    std::printf("\nError: range of values too large\n\n");
    return false;
  }

  series.count = n;
  series.high = extremes.high;
  series.low = extremes.low;
  *out = std::move(series);
  return true;
}

}  // namespace quarvel
