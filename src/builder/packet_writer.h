// Run-length packets, written straight into a staging area and handed to the
// file in whole blocks of 8192 bytes, by this thread or by an output thread.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "image/graph_image.h"

namespace quarvel {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // False when the bytes could not all be written.
  virtual bool Write(const std::uint8_t* bytes, std::size_t size) = 0;
  // Every byte handed over so far has reached its destination; false when
  // any of them could not be written.
  virtual bool Flush() { return true; }
  // How many of the latest hand-overs the sink may still be reading when
  // Write returns: their bytes must stay as they are.
  virtual unsigned Lag() const { return 0; }
};

constexpr std::size_t kHandOverSize = 8192;

// How a stage hands its bytes over: once at least handOver bytes have
// gathered (a multiple of 8192), all the whole 8192-byte blocks at once. The
// staging area has `slots` parts; while the sink has a lag they are filled in
// turn, so that the hand-overs it may still read stay untouched (slots must
// exceed the lag), and otherwise the first one is used again and again.
struct HandOverPlan {
  std::size_t handOver = kHandOverSize;
  unsigned slots = 1;
};

// Writes the blocks handed over to it into another sink, in order, on a
// thread of its own, while the caller fills the next block. The first
// inlineBytes go straight through on the caller's thread: a small picture is
// done before a thread would have paid for itself. Once the thread runs, up
// to `lag` blocks may still be being read after Write returns; Write waits
// while that many are queued. A thread that has run out of blocks sleeps
// until `lag` are queued again or Flush asks for the rest. After a failed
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
  unsigned Lag() const override { return running_ ? lag_ : 0; }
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
  unsigned count_ = 0;  // the block being written included
  bool failed_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// Eight packets of 128 pixels of each shade, as they are written.
inline constexpr std::size_t kFullPacketCopy = 16;
inline constexpr auto kFullPacketsOfShade = [] {
  std::array<std::array<std::uint8_t, kFullPacketCopy>, 256> packets{};
  for (unsigned shade = 0; shade < 256; ++shade) {
    for (std::size_t i = 0; i < kFullPacketCopy; i += 2) {
      packets[shade][i] = PacketByte(kMaxPacketRun);
      packets[shade][i + 1] = static_cast<std::uint8_t>(shade);
    }
  }
  return packets;
}();
// How far past its last packet a run may write.
inline constexpr std::size_t kRunOverrun = kFullPacketCopy - 2;

// count packets of 128 pixels of one shade, copied eight at a time; up to 14
// bytes past the last packet may be overwritten.
inline std::uint8_t* PutFullPackets(std::uint8_t* out, std::uint32_t count, std::uint8_t shade) {
  std::uint8_t* const end = out + 2 * static_cast<std::size_t>(count);
  for (; out < end; out += kFullPacketCopy) std::memcpy(out, kFullPacketsOfShade[shade].data(), kFullPacketCopy);
  return end;
}

// A finished run of 1 to 128 pixels: one packet.
inline std::uint8_t* PutShortRun(std::uint8_t* out, std::uint32_t length, std::uint8_t shade) {
  out[0] = PacketByte(length);
  out[1] = shade;
  return out + 2;
}

// A finished run of length >= 1 pixels: packets of 128 and one of the rest.
// Whether a run is longer than 128 is hard to foresee, so the first eight
// full packets are copied whether they exist or not, and only longer runs
// branch; up to 14 bytes past the last packet may be overwritten.
inline std::uint8_t* PutRun(std::uint8_t* out, std::uint32_t length, std::uint8_t shade) {
  const std::uint32_t full = (length - 1) / kMaxPacketRun;
  std::memcpy(out, kFullPacketsOfShade[shade].data(), kFullPacketCopy);
  if (full > kFullPacketCopy / 2) [[unlikely]] {
    PutFullPackets(out + kFullPacketCopy, full - kFullPacketCopy / 2, shade);
  }
  return PutShortRun(out + 2 * static_cast<std::size_t>(full), length - full * kMaxPacketRun, shade);
}

// The staging area behind the packets of a picture. A row is written straight
// into it from cursor(), with up to rowRoom bytes; after each row, once the
// plan's hand-over size has gathered, the blocks of 8192 bytes that are
// complete (the first one beginning with the 18-byte header) are handed to
// the sink, and the rest (less than a block) moves on to the start of the
// next slot. So the file receives the same bytes in whole blocks, and after a
// failed write a whole number of blocks, as from a packer that hands over
// each block the moment it fills. After a failed hand-over nothing more is
// written and failed() is true.
class PacketStage {
 public:
  // Bytes of the area for rows of up to rowRoom bytes.
  static constexpr std::size_t AreaSize(std::size_t rowRoom, const HandOverPlan& plan = {}) {
    return plan.slots * SlotSize(rowRoom, plan);
  }

  // area: AreaSize(rowRoom, plan) bytes, owned by the caller.
  PacketStage(std::uint8_t* area, std::size_t rowRoom, ByteSink* sink, unsigned width, unsigned height,
              const HandOverPlan& plan = {});

  std::uint8_t* cursor() const { return cursor_; }
  // cursor: just past the row's last packet.
  void EndRow(std::uint8_t* cursor);
  // cursor: just past the final packet, which every picture has. The rest is
  // handed over; false when that or an earlier hand-over failed.
  bool Finish(std::uint8_t* cursor);
  bool failed() const { return failed_; }

 private:
  static constexpr std::size_t SlotSize(std::size_t rowRoom, const HandOverPlan& plan) {
    return plan.handOver + rowRoom;
  }

  std::uint8_t* area_;
  std::size_t slotSize_;
  std::size_t handOver_;
  unsigned slots_;
  unsigned slot_ = 0;      // the slot being filled
  std::uint8_t* unsent_;   // its start: the first byte not yet handed over
  std::uint8_t* cursor_;
  ByteSink* sink_;
  bool failed_ = false;
};

}  // namespace quarvel
