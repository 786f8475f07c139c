// Reading the one or two value files of a create run.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace quarvel {

constexpr int kMaxValues = 65535;
constexpr int kSeriesSlots = 65536;

// One block of 65536 doubles per series: slots 1..n hold the values in file
// order; slot 0 of series 1 holds the stored-series count, the first double of
// the value stream. Slot 0 of series 2 is never used.
struct ValueSeries {
  ZeroedArray<double> series1;
  ZeroedArray<double> series2;  // null without a second value file
  int count = 0;                // n, values per series
  double high = 0.0;
  double low = 0.0;
};

// Reads the value files, applies the input limits and prints the count and
// the extremes. On failure one message has been printed, nothing is held and
// no file is open; the result is false.
bool LoadValueSeries(const char* path1, const char* path2, int height,
                     std::uint8_t storedSeriesCount, ValueSeries* out);

}  // namespace quarvel
