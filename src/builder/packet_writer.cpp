#include "builder/packet_writer.h"

#include <algorithm>
#include <system_error>

namespace quarvel {

OverlappedSink::OverlappedSink(ByteSink* target, unsigned lag, std::uint64_t inlineBytes,
                               unsigned (*processors)())
    : target_(target),
      lag_(lag < 1 ? 1 : lag > kMaxLag ? kMaxLag : lag),
      inlineLeft_(inlineBytes),
      processors_(processors) {}

bool OverlappedSink::Start() {
  if (processors_ != nullptr && processors_() < 2) return false;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void OverlappedSink::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [this] { return count_ > 0 || stopping_; });
    if (stopping_) return;
    const Block block = queue_[head_];
    bool written = false;
    // Behind a failed write the file has a gap: nothing more goes into it.
    if (!failed_) {
      lock.unlock();
      written = target_->Write(block.bytes, block.size);
      lock.lock();
    }
    if (!written) failed_ = true;
    head_ = (head_ + 1) % kMaxLag;
    --count_;
    done_.notify_all();
  }
}

bool OverlappedSink::Write(const std::uint8_t* bytes, std::size_t size) {
  if (!running_ && inlineLeft_ == 0 && !startTried_) {
    startTried_ = true;
    running_ = Start();
  }
  if (!running_) {
    inlineLeft_ -= std::min<std::uint64_t>(inlineLeft_, size);
    return target_->Write(bytes, size);
  }
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return count_ < lag_ || failed_; });
  if (failed_) return false;
  queue_[(head_ + count_) % kMaxLag] = Block{bytes, size};
  ++count_;
  // A sleeping thread is woken only once the queue is full, so that it finds
  // work for a while: each wake-up costs both processors time.
  if (count_ >= lag_) queued_.notify_one();
  return true;
}

bool OverlappedSink::Flush() {
  if (!running_) return true;
  std::unique_lock lock(mutex_);
  queued_.notify_one();
  done_.wait(lock, [this] { return count_ == 0; });
  return !failed_;
}

void OverlappedSink::Stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_one();
  if (thread_.joinable()) thread_.join();
  running_ = false;
}

PacketStage::PacketStage(std::uint8_t* area, std::size_t rowRoom, ByteSink* sink, unsigned width,
                         unsigned height, const HandOverPlan& plan)
    : area_(area),
      slotSize_(SlotSize(rowRoom, plan)),
      handOver_(plan.handOver),
      slots_(plan.slots),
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
      // The rest, less than a block, opens the next slot when the sink may
      // still read this one.
      if (sink_->Lag() != 0) slot_ = (slot_ + 1) % slots_;
      std::uint8_t* next = area_ + slot_ * slotSize_;
      std::memcpy(next, unsent_ + whole, gathered - whole);
      unsent_ = next;
      cursor = next + (gathered - whole);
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
