#include "builder/packet_writer.h"

namespace quarvel {

PacketStage::PacketStage(std::uint8_t* area, std::size_t rowRoom, ByteSink* sink, unsigned width,
                         unsigned height)
    : area_(area),
      limit_(area + AreaSize(rowRoom) - rowRoom),
      unsent_(area),
      cursor_(area + kHeaderSize),
      sink_(sink) {
  BuildHeader(width, height, area_);
}

void PacketStage::EndRow(std::uint8_t* cursor) {
  while (!failed_ && static_cast<std::size_t>(cursor - unsent_) >= kHandOverSize) {
    if (!sink_->Write(unsent_, kHandOverSize)) failed_ = true;
    unsent_ += kHandOverSize;
  }
  if (failed_) {
    unsent_ = cursor = area_;
  } else if (cursor > limit_) {
    // Less than one block waits; it moves to the front to make room.
    const std::size_t waiting = static_cast<std::size_t>(cursor - unsent_);
    std::memmove(area_, unsent_, waiting);
    unsent_ = area_;
    cursor = area_ + waiting;
  }
  cursor_ = cursor;
}

bool PacketStage::Finish(std::uint8_t* cursor) {
  if (failed_) return false;
  // At most 8190 bytes waited after the last row, so this is one block too.
  if (!sink_->Write(unsent_, static_cast<std::size_t>(cursor - unsent_))) failed_ = true;
  unsent_ = cursor_ = area_;
  return !failed_;
}

}  // namespace quarvel
