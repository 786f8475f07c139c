// The output thread: the image's blocks written while the next ones are
// drawn, where the process may use a second processor.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "builder/packet_writer.h"

namespace quarvel {

// Writes the blocks handed over to it into another sink, in order, on a
// thread of its own, while the caller fills the next block. The first
// inlineBytes go straight through on the caller's thread: a small picture is
// done before a thread would have paid for itself. Once the thread runs, up
// to `lag` blocks may still be being read after Write returns; Write waits
// while that many are queued. A thread that has run out of blocks waits
// awake for a fifth of a millisecond, then sleeps until `lag` are queued
// again or Flush asks for the rest; Write, when it must wait, waits awake
// as long before it sleeps. After a failed
// write the blocks queued behind it are dropped and Write and Flush return
// false. Without a thread to be had, or when `processors` (asked only then,
// as it costs some system calls) says fewer than two may be used, every block
// goes straight through: a thread would only take turns with the drawing.
class OverlappedSink : public ByteSink {
 public:
  static constexpr unsigned kMaxLag = 4;

  OverlappedSink(ByteSink* target, unsigned lag, std::uint64_t inlineBytes = 0,
                 unsigned (*processors)() = nullptr);
  ~OverlappedSink() override { Stop(); }
  OverlappedSink(const OverlappedSink&) = delete;
  OverlappedSink& operator=(const OverlappedSink&) = delete;

  bool Write(const std::uint8_t* bytes, std::size_t size) override;
  bool Flush() override;
  bool ReadsLater() const override { return running_; }
  // The hand-overs written so far by the output thread: none where it did
  // not start (a small image, one usable processor). Read after Stop.
  std::uint64_t writtenByThread() const { return threadWrites_; }
  // Drops the blocks not yet begun, lets the one being written end, and
  // joins the thread; afterwards nothing touches the blocks or the target.
  void Stop();

 private:
  struct Block {
    const std::uint8_t* bytes;
    std::size_t size;
  };
  // Starts the thread; false when the system has none to give.
  bool Start();
  void Run();

  ByteSink* const target_;
  const unsigned lag_;
  std::uint64_t inlineLeft_;
  unsigned (*const processors_)();  // null: a thread is always worth it
  bool startTried_ = false;
  bool running_ = false;  // only the caller's thread changes it
  std::mutex mutex_;
  std::condition_variable queued_;  // a block was queued, or Stop
  std::condition_variable done_;    // a block left the queue
  Block queue_[kMaxLag] = {};
  unsigned head_ = 0;
  // Changed only under the lock; read without it while a side waits awake.
  std::atomic<unsigned> count_ = 0;  // the block being written included
  std::atomic<bool> failed_ = false;
  std::atomic<bool> stopping_ = false;
  std::uint64_t threadWrites_ = 0;  // only the output thread changes it
  std::thread thread_;
};

}  // namespace quarvel
