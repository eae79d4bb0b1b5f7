/*
 * Windowed-LZ segments (window_lz.h) decoded on two threads and passed on
 * in order by the caller's.
 *
 * Segments are independent. Two decoder threads each take the next one
 * as soon as they are free and put what it makes into a shared pool of
 * chunks; the caller's thread takes the chunks of the segment whose turn
 * it is and hands them to the sink. So the sink (hash, staged file,
 * progress reports to the engine's caller) is only ever called from the
 * caller's thread, in order, and neither decoder waits for the other
 * unless it runs a whole pool ahead. The pool keeps a reserve that only
 * the segment whose turn it is may take: it always goes on, whatever the
 * other thread holds.
 *
 * What the sink sees is what decoding in order gives: the same bytes, and
 * a fault (in a head, the data, the old file) reported where reading in
 * order meets it; a later segment's fault is never reported before an
 * earlier one's.
 *
 * Memory: two decoders (each a dictionary of window plus segment) and
 * the pool, kChunks * kChunkSize.
 */
#ifndef OLKENG_WINDOW_LZ_PIPELINE_H
#define OLKENG_WINDOW_LZ_PIPELINE_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "window_lz_segment.h"
#include "worker_thread.h"

namespace olk {

class SegmentPipeline {
 public:
  static constexpr size_t kChunkSize = 64 * 1024;
  static constexpr size_t kChunks = 16;  /* 1 MiB */
  static constexpr size_t kReserve = 2;  /* free chunks only the segment whose turn it is may take */
  static constexpr uint64_t kAhead = 4;  /* segments claimed, from the one whose turn it is */

  /* Reads the heads from `heads` (which the threads use, in order, until
   * Run() returns) and the windows from `old_file`. */
  SegmentPipeline(SegmentHeads* heads, File* old_file, size_t window, uint64_t dict);
  ~SegmentPipeline();
  SegmentPipeline(const SegmentPipeline&) = delete;
  SegmentPipeline& operator=(const SegmentPipeline&) = delete;

  /* Start(): false when memory or a thread is lacking; nothing has been
   * read then, and the caller decodes the segments itself. */
  bool Start();

  /* Run():
   * Passes every segment's bytes to `sink`, in order.
   * @return kOk, the first fault in order (SegmentHeads::Next(),
   *         SegmentDecoder::Decode()), or what the sink returned. */
  Result Run(ByteSink& sink);

 private:
  struct Worker {
    SegmentPipeline* owner = nullptr;
    SegmentDecoder decoder;
    WorkerThread thread;
  };
  /* A segment claimed and not yet passed on. A slot is used again for the
   * segment kAhead later, so it says whose it is: a slot still showing an
   * earlier segment as finished once let a segment not yet claimed be
   * skipped. */
  struct Slot {
    uint64_t segment = ~uint64_t{0};
    size_t queue[kChunks]; /* its chunks made and not yet passed on, in order from `head` */
    size_t head = 0, count = 0;
    bool finished = false;
    Result result = Result::kOk;
  };
  class ChunkSink;

  static void ThreadMain(void* worker);
  void Work(SegmentDecoder& decoder);
  Result Take(uint64_t segment, size_t* chunk);
  void Made(uint64_t segment, size_t chunk, size_t length);
  void Stop();

  SegmentHeads* heads_;
  File* old_file_;
  size_t window_;
  uint64_t dict_, count_;
  std::unique_ptr<uint8_t[]> pool_;
  size_t lengths_[kChunks] = {};
  size_t free_[kChunks] = {};
  size_t free_count_ = 0;
  Slot slots_[kAhead];
  uint64_t turn_ = 0, next_ = 0;
  bool claims_over_ = false, go_ = false, stop_ = false;
  std::unique_ptr<Monitor> monitor_;
  Worker workers_[2]; /* last: their threads end before the rest goes */
};

}  // namespace olk

#endif
