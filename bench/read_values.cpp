// Times the reading of one value file as a create run does it
// (LoadValueSeries: open, scan, extremes, report), in-process, and prints
// the median and the best of the runs, also per 10,000 values.
//   read_values <value file> [runs, default 200]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "builder/value_input.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <value file> [runs]\n", argv[0]);
    return 2;
  }
  const int runs = argc == 3 ? std::atoi(argv[2]) : 200;
  if (runs < 1) return 2;
  // The report LoadValueSeries prints on every run is not wanted here.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;

  std::vector<double> seconds;
  int count = 0;
  for (int i = 0; i < runs; ++i) {
    quarvel::ValueSeries series;
    const auto start = std::chrono::steady_clock::now();
    const bool loaded = quarvel::LoadValueSeries(argv[1], nullptr, 65535, 0, &series);
    const auto stop = std::chrono::steady_clock::now();
    if (!loaded) {
      std::fprintf(stderr, "%s was refused\n", argv[1]);
      return 1;
    }
    count = series.count;
    seconds.push_back(std::chrono::duration<double>(stop - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  const double median = seconds[seconds.size() / 2];
  std::fprintf(stderr, "read %d values: median %.3f ms, best %.3f ms over %d runs; %.3f ms per 10,000 values\n", count,
               median * 1e3, seconds.front() * 1e3, runs, median * 1e3 * 10000.0 / count);
  return 0;
}
