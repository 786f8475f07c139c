// The PNG's row encoder: the picture's rows as one zlib stream in IDAT
// chunks.
//
// Beside PNG's and deflate's words, a few of the program's own:
//   stretch      the rows one series draws in one column, top to bottom
//                (ColumnRows): the column arrives in the stretch's first
//                row and leaves after its last.
//   drawn set    the columns that draw in the current row, one bit each.
//   stored rows  the rows whose pixels carry the stored values' bits (the
//                value stream), from row 1 on.
//   summed bytes bytes whose Adler-32 the writer adds from their bits and
//                then codes as literals and copies that leave it alone.
//   hand-over    what goes to the output at once: whole IDAT chunks, one
//                closed as soon as the plan's hand-over size has gathered.
//   band         rows coded as one part of the zlib stream, ending on a
//                byte; its copies may reach into the rows before it, which
//                the picture alone gives, and its chunks are its own.
//   lane         where bands are coded: the caller's thread, which takes
//                band 0, and a second thread where there is one; each
//                takes the next band not yet taken when done with one, and
//                has its own staging slots and writer.
#pragma once

#include <cstddef>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "builder/deflate_writer.h"
#include "builder/graph_picture.h"
#include "builder/packet_writer.h"
#include "builder/stream_matcher.h"
#include "image/graph_image.h"
#include "platform/platform.h"

namespace quarvel {

// The stored rows, the first row and the row after the last stored one are
// filtered None: the stored pixels as literals and copies (StreamMatcher),
// the rest from the drawn set as runs. Every other row is filtered Up, its
// difference from the row above: zero except where a column's stretch
// starts or ends, so such a row costs its columns' arrivals and departures
// and a few bits for every 258 zeros, whatever its width. The row above the
// first is zeros.
//
// The rows are coded in bands of about equal work, as the picture alone
// estimates it (CutBands), so the file is the same byte for byte however
// many processors code it, and whichever lane codes a band: with a second
// thread the two lanes code bands at once, and the caller's thread hands
// the chunks over in band order; a lane whose band is ahead of its turn
// keeps its chunks in its slots and waits when they are full. Without a
// second thread (one usable processor, or none to be had) the caller's
// thread codes every band in turn.
class PngEncoder {
 public:
  static constexpr unsigned kMaxBands = 32;

  // processors: asked once, in Allocate, whether a second thread is worth it
  // (null: always).
  explicit PngEncoder(const GraphPicture& picture, unsigned (*processors)() = nullptr);
  ~PngEncoder() { Stop(); }
  PngEncoder(const PngEncoder&) = delete;
  PngEncoder& operator=(const PngEncoder&) = delete;

  // Before Allocate, for tests: the bands begin at these rows (increasing,
  // each 2..height) instead of where the picture's work cuts them.
  void CutBefore(const std::uint32_t* rows, unsigned count);
  // The staging area, laid out for the plan, and the rows' arrays; false
  // when one of them cannot be had (nothing printed). Sorts the columns and
  // cuts the bands.
  bool Allocate(const HandOverPlan& plan = {});
  // After Allocate: the signature and the header chunk are staged, and the
  // second thread started where it is worth it.
  void Begin(ByteSink* sink);
  // Called for y = 1..height in turn, each y after the rows done so far:
  // each call codes a row of the caller's lane, or waits until the two lanes
  // have coded y rows. Returns how many rows are done, y or more.
  std::uint32_t EncodeRow(std::uint32_t y);
  // After the last row: the end of the stream, the last chunk and the last
  // hand-over; false when a hand-over failed.
  bool Finish();
  bool failed() const { return failed_; }
  // Ends the second thread, if any, and joins it; afterwards only the
  // caller's thread touches the encoder.
  void Stop();

  // After Allocate: the bands; after Begin, whether a second thread codes.
  unsigned bandCount() const { return bandCount_; }
  bool twoThreads() const { return threaded_; }

 private:
  static constexpr unsigned kMaxSlots = 8;
  // A hand-over waiting for its turn: whole chunks, or the last band's
  // last chunk, left open at its data's end for the stream's Adler-32.
  struct HandOverItem {
    std::uint8_t* start;
    std::uint8_t* end;
    std::uint8_t* chunkData;
    unsigned band;
    bool bandEnd;
  };
  // One lane: its staging slots, its drawn sets, its writer of the band
  // being coded, and its hand-overs in order (`produced` made, `written`
  // handed to the sink, `released` no longer read by it; a slot is filled
  // again only once released).
  struct Lane {
    ZeroedArray<std::uint8_t> area;
    ZeroedArray<std::uint64_t> drawn;
    ZlibWriter zlib;
    // The copy search of its band's stored rows.
    StreamMatcher matcher;
    unsigned band = 0;
    unsigned slot = 0;
    std::uint8_t* handOverStart = nullptr;  // what the next hand-over begins with
    std::uint8_t* chunkData = nullptr;      // the open IDAT chunk's data
    HandOverItem items[kMaxSlots] = {};
    unsigned produced = 0;
    unsigned written = 0;
    unsigned released = 0;
  };

  std::size_t RowRoom() const;
  // One series: its columns' events sorted by row (sweeps_). Two series:
  // the events sorted, of the rows filtered None, and the changes counted
  // by row, where there is a second processor with the second lane's
  // thread, started here.
  void CountChangesOrSortEvents();
  // With the bands cut: the changes placed, or the second lane told to.
  void PlaceChangesAfterCut();
  // On the second lane's thread, started by the listing, before its
  // bands: its share of the listing, then the wait for Begin; false when
  // the encoder stops first.
  bool ListOnSecondLane();
  // The two halves' changes placed, each by the first thread to take it;
  // the last one placed makes the lists whole.
  void PlaceHalves();
  // On the caller's thread, before it codes a row filtered Up: once the
  // rows are placed, a half not yet taken placed, then the lists awaited.
  void AwaitChanges();
  // The events of rows 1..sortedRows_ into events_, as sweeps_.
  void SortEvents();
  // With the changes of each half of the columns counted by row (in
  // changeAt_ and secondHalfAt_) and the bands cut by them, where each
  // half's first change of a row goes: the first half's before the
  // second's.
  void PlaceRows();
  // With two series, the changes of columns first..last: the rows where a
  // stretch of either begins, or that follow its end, in which the
  // column's shade differs from the row above. Counted by row into counts,
  // or placed into changes_ where places gives, for each row, the next
  // change's place.
  void CountChanges(std::uint32_t first, std::uint32_t last, std::uint32_t* counts) const;
  // The last column of the first half, which each step of the listing
  // must split alike.
  std::uint32_t FirstHalfEnd() const { return n_ / 2; }
  void PlaceChanges(std::uint32_t first, std::uint32_t last, std::uint32_t* places) const;
  // The bands' first rows: the rows' estimated work in equal parts, with
  // two series from the changes as counted.
  void CutBands();
  std::uint64_t RowWork(std::uint32_t y) const;
  std::uint32_t BandEnd(unsigned band) const {
    return band + 1 < bandCount_ ? bandStart_[band + 1] - 1 : height_;
  }
  std::uint8_t ShadeAt(std::uint32_t x, std::uint32_t y) const;
  // The columns x .. x + 63 that draw in the current row, of either series,
  // as bits; columns past n are 0.
  std::uint64_t DrawnAt(const Lane& lane, std::uint32_t x) const;
  // The stream's bits of pixels p .. p + 63 (0 past its end).
  std::uint64_t StreamBitsAt(std::uint64_t p) const;

  // A band begun on a lane: a new writer (the first band's with the zlib
  // header) and chunk in the lane's next slot, the lane's copy search
  // afresh, and the drawn sets as they are above its first row.
  void StartBand(Lane& lane, unsigned band);
  // Row y of the lane's band, and the band's end after its last row.
  void CodeRow(Lane& lane, std::uint32_t y);
  void EncodeNoneRow(Lane& lane, std::uint32_t y);
  // How many of row y's pixels carry the stream (its first ones).
  std::uint32_t StreamColumns(std::uint32_t y) const;
  // The first columns pixels of row y, which carry the stream, put into the
  // lane's copy search, to be coded as literals and copies from up to
  // kMaxDistance bytes back where the same bits came before, or only
  // recorded there.
  StreamMatcher::Row PutStoredRow(Lane& lane, std::uint32_t y, std::uint32_t columns);
  // Columns from .. n of row y, past its stored pixels, as runs: of the
  // background, and of each drawn shade.
  void EncodeRuns(Lane& lane, std::uint32_t y, std::uint32_t from);
  void EncodeUpRow(Lane& lane, std::uint32_t y);
  // After each row, which began at rowStart: once the plan's hand-over size
  // has gathered, the chunk is closed and handed over, and the next begins
  // in the next slot.
  void EndRow(Lane& lane, const std::uint8_t* rowStart);
  void EndBand(Lane& lane);
  // The chunks from the lane's hand-over start to end (bandEnd: the band's
  // last) go to the sink, at once or in their turn, and the lane moves on
  // to a free slot.
  void HandOver(Lane& lane, std::uint8_t* end, bool bandEnd);
  // On the caller's thread: the item to the sink, the stream's end with
  // the band's last chunk of the last band.
  void WriteItem(const HandOverItem& item);
  // On the caller's thread, with the lock held: the lanes' items that are
  // due, in band order.
  void Pump(std::unique_lock<std::mutex>& lock);
  void PumpIfDue();
  // With the lock held: whether the band due next has an item waiting, or
  // every band has been handed over.
  bool ItemDue() const;
  // With the lock held, once the lane may hand over again: the slot its
  // next hand-over goes into.
  unsigned FreeSlot(const Lane& lane) const;
  // The next band not yet taken, for the lane; false when every band is
  // taken or the encoder stops.
  bool ClaimBand(unsigned laneIndex, unsigned* band);
  // The second thread: the bands it takes, in turn.
  void RunSecondLane();

  const GraphPicture& picture_;
  const std::uint32_t n_;
  const std::uint32_t height_;
  const int seriesCount_;
  unsigned (*const processors_)();
  // Whether a second thread is worth it, asked once.
  bool twoProcessors_ = false;
  ValueStream stream_;
  // The last row filtered None.
  std::uint32_t lastNoneRow_ = 1;
  HandOverPlan plan_;
  unsigned slots_ = 2;
  std::size_t slotSize_ = 0;
  ZeroedArray<std::uint16_t> events_;
  ColumnEvents sweeps_[2] = {};
  // The rows whose events are sorted: with two series the rows filtered
  // None, else all.
  std::uint32_t sortedRows_ = 0;
  // With two series, the columns whose shade changes in row y, in column
  // order, each once: changes_[changeAt_[y - 1] .. changeAt_[y]), each the
  // column and, above it (ListedChange), its difference from the row above.
  ZeroedArray<std::uint32_t> changeAt_;
  // While the changes are listed, the second half of the columns' counts
  // and places.
  ZeroedArray<std::uint32_t> secondHalfAt_;
  ZeroedArray<std::uint32_t> changes_;
  std::uint32_t drawnWords_ = 0;
  BlockCode noneCode_;
  BlockCode upCode_;

  unsigned bandCount_ = 1;
  std::uint32_t bandStart_[kMaxBands] = {1};
  bool cutGiven_ = false;
  // Each band's Adler-32, and the stream's so far, joined in band order.
  std::uint32_t bandAdler_[kMaxBands] = {};
  std::uint32_t adler_ = 1;
  Lane lanes_[2];
  ByteSink* sink_ = nullptr;
  bool failed_ = false;

  // With a second thread: mutex_ guards the lanes' counts and items,
  // nextBand_, nextClaim_ and bandLane_, the written ring and stopping_. The second thread is woken
  // when one of its slots is released or on Stop; the caller's when the
  // second thread hands over, or finishes.
  bool threaded_ = false;
  std::thread second_;
  // Kept off the caller's processor until the caller's first band is done.
  bool keptOff_ = false;
  // Held while the second thread is kept off the caller's processor.
  std::mutex secondGate_;
  std::mutex mutex_;
  std::condition_variable secondWakes_;
  std::condition_variable callerWakes_;
  unsigned nextBand_ = 0;  // the band whose items go to the sink next
  // The lanes of the last items written while the sink may still read
  // them: each leaves after slots_ - 1 more writes.
  unsigned writtenLanes_[kMaxSlots] = {};
  unsigned historyFirst_ = 0;
  unsigned historyCount_ = 0;
  std::atomic<bool> stopping_ = false;
  // The listing with the second lane's thread (laneLists_, set before it
  // starts): its steps done, each told under the lock; the halves taken
  // and placed; whether the caller's thread has seen the lists whole.
  bool laneLists_ = false;
  bool counted_ = false;
  bool sorted_ = false;
  bool cut_ = false;
  bool rowsPlaced_ = false;
  bool listed_ = false;
  bool begun_ = false;
  std::atomic<unsigned> halvesTaken_ = 0;
  unsigned halvesPlaced_ = 0;
  bool changesReady_ = false;
  // Polled without the lock: the second thread's items made and rows done.
  // Its rows, which it writes at every row, lie on a cache line of their
  // own (64 bytes on the processors measured), away from what the caller's
  // thread reads at every row: sharing one, each of the caller's rows
  // waited for the line (W2: 0.9 % of the run's time, in PumpIfDue).
  std::atomic<unsigned> secondProduced_ = 0;
  unsigned secondSeen_ = 0;
  alignas(64) std::atomic<std::uint32_t> secondRows_ = 0;
  // The next band to take, and which lane took each band before it.
  alignas(64) unsigned nextClaim_ = 0;
  unsigned bandLane_[kMaxBands] = {};
  // The caller's lane: its next row (0: none, its band is done), and the
  // rows it has coded in all.
  std::uint32_t callerRow_ = 0;
  std::uint32_t callerRows_ = 0;
};

}  // namespace quarvel
