// Run-length packets, written straight into a staging area and handed to the
// file in blocks of 8192 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "image/graph_image.h"

namespace quarvel {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // False when the bytes could not all be written.
  virtual bool Write(const std::uint8_t* bytes, std::size_t size) = 0;
};

constexpr std::size_t kHandOverSize = 8192;

// count packets of 128 pixels of one shade. Their bytes repeat every two, so
// they are copied eight at a time; up to 6 bytes past the last packet may be
// overwritten.
inline std::uint8_t* PutFullPackets(std::uint8_t* out, std::uint32_t count, std::uint8_t shade) {
  const std::uint8_t full = PacketByte(kMaxPacketRun);
  const std::uint8_t pattern[8] = {full, shade, full, shade, full, shade, full, shade};
  std::uint8_t* const end = out + 2 * static_cast<std::size_t>(count);
  for (; out < end; out += 8) std::memcpy(out, pattern, sizeof pattern);
  return end;
}

// A finished run of 1 to 128 pixels: one packet.
inline std::uint8_t* PutShortRun(std::uint8_t* out, std::uint32_t length, std::uint8_t shade) {
  out[0] = PacketByte(length);
  out[1] = shade;
  return out + 2;
}

// A finished run of length >= 1 pixels: packets of 128 and one of the rest.
// Most runs are short, so that path stays inline.
inline std::uint8_t* PutRun(std::uint8_t* out, std::uint32_t length, std::uint8_t shade) {
  if (length > kMaxPacketRun) [[unlikely]] {
    const std::uint32_t full = (length - 1) / kMaxPacketRun;
    out = PutFullPackets(out, full, shade);
    length -= full * kMaxPacketRun;
  }
  return PutShortRun(out, length, shade);
}

// The staging area behind the packets of a picture. A row is written straight
// into it from cursor(), with up to rowRoom bytes; after each row the blocks
// of 8192 bytes that are complete (the first one beginning with the 18-byte
// header) are handed to the sink, and the rest waits for the next row. So the
// file receives the same blocks, and after a failed write the same bytes, as
// from a packer that hands over each block the moment it fills. After a
// failed hand-over nothing more is written and failed() is true.
class PacketStage {
 public:
  // Bytes of the area for rows of up to rowRoom bytes.
  static constexpr std::size_t AreaSize(std::size_t rowRoom) { return kHandOverSize + 2 * rowRoom + 4096; }

  // area: AreaSize(rowRoom) bytes, owned by the caller.
  PacketStage(std::uint8_t* area, std::size_t rowRoom, ByteSink* sink, unsigned width, unsigned height);

  std::uint8_t* cursor() const { return cursor_; }
  // cursor: just past the row's last packet.
  void EndRow(std::uint8_t* cursor);
  // cursor: just past the final packet, which every picture has. The rest is
  // handed over; false when that or an earlier hand-over failed.
  bool Finish(std::uint8_t* cursor);
  bool failed() const { return failed_; }

 private:
  std::uint8_t* area_;
  std::uint8_t* limit_;    // where a row may begin at the latest
  std::uint8_t* unsent_;   // the first byte not yet handed over
  std::uint8_t* cursor_;
  ByteSink* sink_;
  bool failed_ = false;
};

}  // namespace quarvel
