// Values read from text by the program itself instead of the C runtime's
// scanf, whose results differ between C libraries (musl and the Windows
// runtimes read "1e+", "infinitx" or "0xp3" otherwise, some round ordinary
// values one ulp off). The reference is what users have always had: glibc's
// fscanf "%lf" in the C locale, reproduced byte for byte on every platform.
#pragma once

#include <cstddef>
#include <cstdint>

#include "numbers/nearest_double.h"

namespace quarvel {

// Where the scanner's bytes come from: a file with its own buffer, or memory.
class ScannerInput {
 public:
  enum class Fill { kBytes, kEnd, kFailed };

  // The next block of bytes as [*first, *last), never empty (kBytes); or the
  // end of the input; or a read failure, after which a later call may try
  // again. The block stays valid until the next call.
  virtual Fill Refill(const unsigned char** first, const unsigned char** last) = 0;

 protected:
  ~ScannerInput() = default;
};

// glibc's fscanf(stream, "%lf", &value), one call at a time, over a byte
// source. It leaves the input exactly where glibc leaves it: glibc pushes
// back only the one character that ended a number, so a word that merely
// starts like one ("nab", "infinitx", "-x") loses the characters read so
// far, and a word that starts like nothing ("x") is never consumed.
class ValueScanner {
 public:
  enum class Result {
    kConverted,     // *value holds the number (inf and NaN included)
    kNotConverted,  // fscanf returned 0: no number here, *value untouched
    kEnd,           // fscanf returned EOF: the input ended (or failed) first
  };

  explicit ValueScanner(ScannerInput* source) : source_(source) {}
  ValueScanner(const ValueScanner&) = delete;
  ValueScanner& operator=(const ValueScanner&) = delete;

  Result Next(double* value);

  // Set once a read of the source has failed, like ferror: a failure ends the
  // conversion under way as the end of input would, and is reported when the
  // caller sees kEnd.
  bool ReadFailed() const { return readFailed_; }

  // Bytes consumed so far, as ftell would count them.
  std::uint64_t Consumed() const {
    return consumedBefore_ + static_cast<std::uint64_t>(next_ - block_);
  }

  // The values read the short way (a plain decimal with white space after it
  // in the same block), for the tests: most values of most files must be, and
  // a short way that is never taken would cost only speed, which nothing
  // else shows.
  std::uint64_t plainDecimals() const { return plainDecimals_; }

 private:
  static constexpr int kNoByte = -1;

  int Get() { return next_ != end_ ? *next_++ : Refill(); }
  int Refill();
  // Puts back the byte the last Get returned; nothing after kNoByte.
  void Unget(int c) {
    if (c != kNoByte) --next_;
  }
  // Reads one more byte and tells whether it is the letter given (either case).
  bool GetLetter(char lower);
  // The common case at the cost it deserves: digits with at most one point,
  // starting at the byte Get returned last and followed by white space in the
  // same block, that make a double exactly enough to be divided once. False,
  // with nothing consumed, for anything else.
  bool ReadPlainDecimal(bool negative, double* value);
  // Every other word, from its first character c after the sign: "nan",
  // "inf", "infinity", hex, and decimals too long or too precise for the
  // short way.
  Result ReadAnyOther(int c, bool negative, double* value);
  // The run of mantissa digits that starts at the next byte, up to the end
  // of its block, into the number being read.
  template <bool kHex>
  void TakeDigits(bool afterPoint);

  ScannerInput* source_;
  const unsigned char* block_ = nullptr;
  const unsigned char* next_ = nullptr;
  const unsigned char* end_ = nullptr;
  std::uint64_t consumedBefore_ = 0;  // bytes of the blocks before this one
  bool ended_ = false;                 // the source has reported its end
  bool readFailed_ = false;
  bool callRanDry_ = false;  // this call has met the end or a failure: no more reads in it
  std::uint64_t plainDecimals_ = 0;

  // The number being read, in room that does not grow with its text: its
  // first significant digits, whether any digit after them is nonzero, and
  // where the point stands (the digits before it, counted from the first
  // significant one, less the zeros between the point and that one).
  std::uint8_t digits_[kKeptDecimalDigits];
  std::size_t kept_ = 0;
  bool droppedNonzero_ = false;
  std::int64_t place_ = 0;
};

}  // namespace quarvel
