#include "builder/packet_writer.h"

namespace quarvel {

PacketStage::PacketStage(std::uint8_t* area, std::size_t rowRoom, ByteSink* sink, unsigned width,
                         unsigned height, const HandOverPlan& plan)
    : area_(area),
      slotSize_(SlotSize(rowRoom, plan)),
      rowRoom_(rowRoom),
      handOver_(plan.handOver),
      slots_(plan.SlotCount()),
      unsent_(area),
      cursor_(area + kHeaderSize),
      sink_(sink) {
  BuildHeader(width, height, area_);
}

void PacketStage::EndRow(std::uint8_t* cursor) {
  const auto gathered = static_cast<std::size_t>(cursor - unsent_);
  if (!failed_ && gathered >= handOver_) {
    const std::size_t whole = gathered - gathered % kHandOverSize;
    if (sink_->Write(unsent_, whole)) {
      // The rest, less than a block, opens the next slot: the sink may still
      // read this one, and the row's bytes stay here for the next row. A
      // sink done with them leaves this slot free, if the next row, after
      // the rest, ends before the row just drawn (cursor_ is its start).
      const std::size_t rest = gathered - whole;
      const auto below = static_cast<std::size_t>(cursor_ - unsent_);
      if (sink_->ReadsLater() || rest + rowRoom_ > below) slot_ = (slot_ + 1) % slots_;
      std::uint8_t* next = area_ + slot_ * slotSize_;
      std::memcpy(next, unsent_ + whole, rest);
      unsent_ = next;
      cursor = next + rest;
    } else {
      failed_ = true;
    }
  }
  if (failed_) cursor = unsent_;
  cursor_ = cursor;
}

bool PacketStage::Finish(std::uint8_t* cursor) {
  if (failed_) return false;
  // Less than the hand-over size waited after the last row; it goes in one
  // piece, and then everything must have reached the file.
  if (!sink_->Write(unsent_, static_cast<std::size_t>(cursor - unsent_)) || !sink_->Flush()) failed_ = true;
  cursor_ = unsent_;
  return !failed_;
}

}  // namespace quarvel
