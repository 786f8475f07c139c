/*
 * Builds, pixel by pixel, the run-length grayscale image (type 11 in the header) that a graph
 * picture should become. Each pixel's shade comes from which raster covers it, and the low choice
 * between two neighbouring shades carries one bit of the stored doubles. The value-stream cursor
 * (doubleIndex, bitsLeft, current) and the packer state (previousShade, runLength) persist across
 * rows, so bits and runs run on from one row into the next.
 */
#include "support/reference_writer.h"

#include <cstring>

namespace quarvel_test {

namespace {

// The eight bytes of a double, least significant first, whatever the host.
void LittleEndianBytes(double value, std::uint8_t bytes[8]) {
  // Copying the bytes out of the double avoids aliasing it, and the shifts then give the same
  // order on any host.
  std::uint64_t pattern;
  std::memcpy(&pattern, &value, sizeof pattern);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(pattern >> (8 * i));
}

}  // namespace

std::vector<std::uint8_t> ReferenceImage(const ReferencePicture& picture) {
  const int n = picture.width;
  const int height = picture.height;

  // The header: image type 11, width and height low byte first, 8 bits a
  // pixel, the top row first; every other byte 0.
  std::vector<std::uint8_t> file(18, 0);
  file[2] = 11;
  // Two bytes each, so width and height fit only up to 65535.
  file[12] = static_cast<std::uint8_t>(n % 256);
  file[13] = static_cast<std::uint8_t>(n / 256);
  file[14] = static_cast<std::uint8_t>(height % 256);
  file[15] = static_cast<std::uint8_t>(height / 256);
  file[16] = 8;
  file[17] = 0x20;

  // Series 1 gets overwritten by series 2 halfway through the stream.
  std::vector<double> slots;
  // Slot 0 (the count k) is copied too and is never replaced.
  if (picture.storedSeriesCount != 0) slots.assign(picture.series1, picture.series1 + n + 1);

  int seriesLeft = picture.storedSeriesCount;
  // Starts at -1 so that the first pixel moves it to slot 0 and the count is stored first.
  int doubleIndex = -1;
  int bitsLeft = 0;
  std::uint8_t current[8] = {};

  int previousShade = 3;
  int runLength = 0;

  for (int y = 1; y <= height; ++y) {
    for (int x = 1; x <= n; ++x) {
      if (seriesLeft != 0 && doubleIndex <= n && bitsLeft == 0) {
        ++doubleIndex;
        if (doubleIndex <= n) {
          LittleEndianBytes(slots[doubleIndex], current);
          bitsLeft = 64;
        } else if (seriesLeft == 2) {
          for (int i = 1; i <= n; ++i) slots[i] = picture.series2[i];
          seriesLeft = 1;
          doubleIndex = 1;
          bitsLeft = 64;
          LittleEndianBytes(slots[1], current);
        }
      }

      int bit = -1;  // none
      if (seriesLeft != 0 && doubleIndex <= n) {
        --bitsLeft;
        // Bits come from the top byte down but from each byte's lowest bit up: bitsLeft 63 is
        // current[7] bit 0, 56 is current[7] bit 7, and 55 is current[6] bit 0.
        bit = (current[bitsLeft / 8] >> (7 - bitsLeft % 8)) & 1;
      }

      int shade = bit == 1 ? 254 : 255;
      if (picture.secondary != nullptr && picture.secondary->Test(y, x)) shade = bit == 1 ? 128 : 127;
      if (picture.primary->Test(y, x)) shade = bit == 1 ? 1 : 0;

      // A change of shade closes the run so far. With runLength then 0, the 128 check below cannot
      // also fire.
      if (shade != previousShade && runLength != 0) {
        // The packet header is 0x80 plus the run length minus one, so a run of 1 gives 0x80.
        file.push_back(static_cast<std::uint8_t>(127 + runLength));
        file.push_back(static_cast<std::uint8_t>(previousShade));
        runLength = 0;
      }
      if (runLength == 128) {
        file.push_back(0xFF);
        file.push_back(static_cast<std::uint8_t>(previousShade));
        runLength = 0;
      }
      ++runLength;
      previousShade = shade;
    }
  }
  file.push_back(static_cast<std::uint8_t>(127 + runLength));
  file.push_back(static_cast<std::uint8_t>(previousShade));
  return file;
}

}  // namespace quarvel_test
