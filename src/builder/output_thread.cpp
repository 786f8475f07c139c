#include "builder/output_thread.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>

namespace quarvel {

namespace {

// How long a side waits awake for the other before it sleeps. Where a
// sleeping processor takes long to wake (a virtual machine's may take a
// tenth of a millisecond and more), the other side's next step, a block
// written or drawn, usually comes sooner than that.
constexpr std::chrono::microseconds kAwakeWait{200};

// Returns once ready() holds: at first awake, without the lock, then asleep
// on `wakes`. The lock is held on entry and on return.
template <typename Ready>
void WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& wakes, Ready ready) {
  if (!ready()) {
    lock.unlock();
    const auto until = std::chrono::steady_clock::now() + kAwakeWait;
    while (!ready() && std::chrono::steady_clock::now() < until) {
    }
    lock.lock();
  }
  wakes.wait(lock, ready);
}

}  // namespace

OverlappedSink::OverlappedSink(ByteSink* target, unsigned lag, std::uint64_t inlineBytes,
                               unsigned (*processors)())
    : target_(target),
      lag_(lag < 1 ? 1 : lag > kMaxLag ? kMaxLag : lag),
      inlineLeft_(inlineBytes),
      processors_(processors) {}

// A second thread is only a gain: when the processors cannot be counted or
// the thread cannot be had (the system refuses it, or the standard library's
// own allocations for it or for the counting fail and throw), the caller's
// thread writes on.
bool OverlappedSink::Start() {
  try {
    if (processors_ != nullptr && processors_() < 2) return false;
    thread_ = std::thread([this] { Run(); });
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void OverlappedSink::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    WaitFor(lock, queued_, [this] { return count_ > 0 || stopping_; });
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
    ++threadWrites_;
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
  WaitFor(lock, done_, [this] { return count_ < lag_ || failed_; });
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

}  // namespace quarvel
