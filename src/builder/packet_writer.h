// Packing shades into run-length packets and handing them to the file in
// blocks of 8192 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/graph_image.h"

namespace quarvel {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // False when the bytes could not all be written.
  virtual bool Write(const std::uint8_t* bytes, std::size_t size) = 0;
};

constexpr std::size_t kPacketBufferSize = 8200;
constexpr std::size_t kHandOverSize = 8192;

// Gathers runs of equal shades into packets of at most 128 pixels. Runs go on
// across rows; a run is cut only at 128 pixels or where the shade changes.
// The packets are staged in the packet buffer after the header and handed to
// the sink whenever 8192 bytes have gathered. After a failed hand-over
// nothing more is written and failed() is true.
class PacketPacker {
 public:
  // buffer: kPacketBufferSize bytes, owned by the caller.
  PacketPacker(std::uint8_t* buffer, ByteSink* sink, unsigned width, unsigned height);

  // count consecutive pixels of one shade. Most runs are short and end in the
  // buffer, so that path stays inline.
  void AddRun(std::uint8_t shade, std::uint64_t count) {
    if (count == 0 || failed_) return;
    if (shade != previous_) {
      if (run_ != 0) AppendPacket(PacketByte(run_), static_cast<std::uint8_t>(previous_));
      previous_ = shade;
      run_ = 0;
    }
    const std::uint64_t total = run_ + count;
    if (total <= kMaxPacketRun) {
      run_ = static_cast<unsigned>(total);
    } else {
      AddLongRun(shade, total);
    }
  }
  // The final packet and the last hand-over; false on a failed write.
  bool Finish();
  bool failed() const { return failed_; }

 private:
  void AppendPacket(std::uint8_t packetByte, std::uint8_t shade) {
    buffer_[fill_] = packetByte;
    buffer_[fill_ + 1] = shade;
    fill_ += 2;
    if (fill_ >= kHandOverSize) HandOver();
  }
  void AddLongRun(std::uint8_t shade, std::uint64_t total);
  void HandOver();

  std::uint8_t* buffer_;
  ByteSink* sink_;
  std::size_t fill_ = kHeaderSize;
  unsigned previous_ = kNoShade;
  unsigned run_ = 0;
  bool failed_ = false;
};

}  // namespace quarvel
