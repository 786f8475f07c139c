// A plain PNG reader for the tests, written apart from the product's writer:
// its own inflater (every block type, every distance) and every row filter,
// strict about chunks, CRCs and the Adler-32, so that it can check what the
// writer makes on every target, where no zlib of the target's own is at hand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarvel_test {

struct DecodedPng {
  std::string error;  // empty when the file was read whole
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;   // width x height gray bytes, top row first
  std::vector<std::uint8_t> filters;  // each row's filter byte
  std::vector<std::uint32_t> idatSizes;
  // The deflate symbols that made the rows: literal bytes, and copies; of
  // the copies from farther back than the byte before, those whose length
  // is no multiple of 3.
  std::uint64_t literals = 0;
  std::uint64_t copies = 0;
  std::uint64_t farCopiesOffThrees = 0;
};

// An 8-bit grayscale, non-interlaced PNG: signature, IHDR, IDAT chunks,
// IEND, nothing after it; ancillary chunks are skipped.
DecodedPng DecodePng(const std::vector<std::uint8_t>& file);

// Only the zlib stream: header, deflate blocks and Adler-32. Empty error
// when it is sound.
std::vector<std::uint8_t> Inflate(const std::vector<std::uint8_t>& zlib, std::string* error);

// A zlib stream read only until `wanted` bytes came out of it (all of it for
// -1), as a reader that stops there does.
struct PartialInflate {
  enum Ending {
    kWanted,  // the bytes wanted are there
    kRanOut,  // the data ended with the stream unfinished
    kEnded,   // the stream ended, Adler-32 and all, with fewer bytes
    kBroken,  // bad header, code, length or distance, or bad Adler-32
  };
  Ending ending = kBroken;
  std::string error;
  std::vector<std::uint8_t> out;  // what came out until then
  std::size_t consumed = 0;       // the input bytes read, one read in part counting
  std::size_t farthest = 0;       // the longest distance that a copy went back
  std::size_t window = 0;         // the window that the header declares
};
PartialInflate InflateUntil(const std::vector<std::uint8_t>& zlib, std::size_t wanted);

// The format's own definitions, written plainly, for the tests' reader,
// builder and fuzzing oracle alike: a 32-bit number most significant byte
// first, the CRC-32 bit by bit, and what a row filter predicts a byte from
// (a the byte to its left, b the one above, c above the left one, 0 where
// there is none; 0 for filter 0 and any type above 4).
std::uint32_t PngBig32(const std::uint8_t* p);
std::uint32_t PngCrc(const std::uint8_t* bytes, std::size_t size);
int FilterPredictor(int type, int a, int b, int c);

// The pixels of a graph TGA: its run-length packets expanded.
std::vector<std::uint8_t> TgaPixels(const std::vector<std::uint8_t>& file);

}  // namespace quarvel_test
