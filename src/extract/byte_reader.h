// Buffered forward reading of an image file, shared by the TGA and the PNG
// readers of /X.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace quarvel {

class ByteReader {
 public:
  explicit ByteReader(int fd) : fd_(fd) {}
  ByteReader(const ByteReader&) = delete;
  ByteReader& operator=(const ByteReader&) = delete;

  // A byte 0 to 255, or -1 at the end of the file and on a read failure.
  int Next() {
    if (next_ == end_ && !Refill()) return -1;
    return buffer_[next_++];
  }

  // The bytes read and not yet consumed, for a caller that consumes them in
  // place and then says how far it got.
  const std::uint8_t* cursor() const { return buffer_ + next_; }
  const std::uint8_t* end() const { return buffer_ + end_; }
  void MoveTo(const std::uint8_t* cursor) { next_ = static_cast<std::size_t>(cursor - buffer_); }

  // Reads more once everything read is consumed; false at the end of the
  // file or on a failure, which failed() tells apart.
  bool Refill() {
    const std::ptrdiff_t got = ReadSome(fd_, buffer_, sizeof buffer_);
    if (got <= 0) {
      failed_ = got < 0;
      return false;
    }
    next_ = 0;
    end_ = static_cast<std::size_t>(got);
    return true;
  }
  bool failed() const { return failed_; }

 private:
  int fd_;
  bool failed_ = false;
  std::size_t next_ = 0;
  std::size_t end_ = 0;
  std::uint8_t buffer_[65536];
};

}  // namespace quarvel
