#include "builder/packet_writer.h"

namespace quarvel {

PacketPacker::PacketPacker(std::uint8_t* buffer, ByteSink* sink, unsigned width, unsigned height)
    : buffer_(buffer), sink_(sink) {
  BuildHeader(width, height, buffer_);
}

// A pending run of 128 is only written once the next pixel of its shade
// arrives, so what stays pending is always 1 to 128 pixels.
void PacketPacker::AddLongRun(std::uint8_t shade, std::uint64_t total) {
  std::uint64_t full = (total - 1) / kMaxPacketRun;
  run_ = static_cast<unsigned>(total - full * kMaxPacketRun);
  const std::uint8_t packetByte = PacketByte(kMaxPacketRun);
  while (full > 0 && !failed_) {
    const std::uint64_t room = (kHandOverSize - fill_) / 2;
    const std::uint64_t now = full < room ? full : room;
    std::uint8_t* out = buffer_ + fill_;
    for (std::uint64_t i = 0; i < now; ++i) {
      out[2 * i] = packetByte;
      out[2 * i + 1] = shade;
    }
    fill_ += 2 * now;
    full -= now;
    if (fill_ >= kHandOverSize) HandOver();
  }
}

void PacketPacker::HandOver() {
  if (!sink_->Write(buffer_, fill_)) failed_ = true;
  fill_ = 0;
}

bool PacketPacker::Finish() {
  if (failed_) return false;
  // The fill is at most 8190 here, so the final packet always fits.
  buffer_[fill_] = PacketByte(run_);
  buffer_[fill_ + 1] = static_cast<std::uint8_t>(previous_);
  fill_ += 2;
  HandOver();
  return !failed_;
}

}  // namespace quarvel
