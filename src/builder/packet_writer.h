// Run-length packets, written straight into a staging area and handed to a
// sink (the file, or the output thread of output_thread.h) in whole blocks
// of 8192 bytes.
#pragma once

#include <array>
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
  // Every byte handed over so far has reached its destination; false when
  // any of them could not be written.
  virtual bool Flush() { return true; }
  // Whether the bytes of the last Write may still be read after it returned
  // (by a thread of the sink's own).
  virtual bool ReadsLater() const { return false; }
};

constexpr std::size_t kHandOverSize = 8192;

// How a stage hands its bytes over: once at least handOver bytes have
// gathered (a multiple of 8192), all the whole 8192-byte blocks at once. The
// staging area has `slots` parts, at least two, filled in turn: the row
// before stays where it was while the next is written (its packets are
// copied from there), and the hand-overs the sink may still read stay
// untouched (slots must exceed the sink's lag). While the sink is done with
// each hand-over when it returns, one slot serves as long as the next row
// fits below the row before: the others are never touched, and the system
// need not find pages for them.
struct HandOverPlan {
  std::size_t handOver = kHandOverSize;
  unsigned slots = 2;

  // The slots a stage lays out: at least two, whatever was asked.
  constexpr unsigned SlotCount() const { return slots < 2 ? 2 : slots; }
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
// each block the moment it fills. A row's bytes stay where they were written
// until the next row has ended. After a failed hand-over nothing more is
// written and failed() is true (and rows overwrite each other).
class PacketStage {
 public:
  // Bytes of the area for rows of up to rowRoom bytes.
  static constexpr std::size_t AreaSize(std::size_t rowRoom, const HandOverPlan& plan = {}) {
    return plan.SlotCount() * SlotSize(rowRoom, plan);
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
  std::size_t rowRoom_;
  std::size_t handOver_;
  unsigned slots_;
  unsigned slot_ = 0;      // the slot being filled
  std::uint8_t* unsent_;   // its start: the first byte not yet handed over
  std::uint8_t* cursor_;
  ByteSink* sink_;
  bool failed_ = false;
};

}  // namespace quarvel
