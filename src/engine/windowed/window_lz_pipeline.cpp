/*
 * Decodes segments on worker threads while the caller writes them out in order. Under monitor_,
 * workers claim segment numbers in order, read each head, then decode into chunks of a shared
 * pool; each full chunk is queued on the segment's slot. Run() drains the slot of segment turn_,
 * gives its chunks back to the pool and moves on. Start() must succeed before Run(); no worker
 * claims a segment until Start() sets go_, and none runs kAhead or more segments ahead of turn_.
 */
#include "window_lz_pipeline.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace olk {

/* A decoder's output, into chunks of the pool. */
class SegmentPipeline::ChunkSink : public ByteSink {
 public:
  ChunkSink(SegmentPipeline* owner, uint64_t segment) : owner_(owner), segment_(segment) {}
  // A chunk is taken only when bytes arrive, and a full one is queued at once, so Run() can write
  // it while decoding goes on.
  Result Put(const uint8_t* data, size_t n) override {
    while (n > 0) {
      if (!holds_) {
        if (Result r = owner_->Take(segment_, &chunk_); r != Result::kOk) return r;
        holds_ = true;
        length_ = 0;
      }
      const size_t k = std::min(n, kChunkSize - length_);
      std::memcpy(owner_->pool_.get() + chunk_ * kChunkSize + length_, data, k);
      length_ += k;
      data += k;
      n -= k;
      if (length_ == kChunkSize) {
        owner_->Made(segment_, chunk_, length_);
        holds_ = false;
      }
    }
    return Result::kOk;
  }
  /* Hands on the last chunk, or back an empty one. */
  void Finish() {
    // Called after Decode whatever it returned, so a held chunk ends either queued or back in the
    // pool.
    if (!holds_) return;
    holds_ = false;
    if (length_ > 0) {
      owner_->Made(segment_, chunk_, length_);
    } else {
      Locked hold(*owner_->monitor_);
      owner_->free_[owner_->free_count_++] = chunk_;
      owner_->monitor_->NotifyAll();
    }
  }

 private:
  SegmentPipeline* owner_;
  uint64_t segment_;
  size_t chunk_ = 0, length_ = 0;
  bool holds_ = false;
};

SegmentPipeline::SegmentPipeline(SegmentHeads* heads, File* old_file, size_t window, uint64_t dict)
    : heads_(heads), old_file_(old_file), window_(window), dict_(dict), count_(heads->count()) {}

SegmentPipeline::~SegmentPipeline() { Stop(); }

// Ends every wait in Work() and Take(), then joins; Join() on a thread never started does nothing,
// so a Start() that failed halfway is undone too.
void SegmentPipeline::Stop() {
  if (monitor_) {
    Locked hold(*monitor_);
    stop_ = true;
    monitor_->NotifyAll();
  }
  for (Worker& w : workers_) w.thread.Join();
}

bool SegmentPipeline::Start() {
  pool_.reset(new (std::nothrow) uint8_t[kChunks * kChunkSize]);
  if (!pool_) return false;
  // The pool starts with every chunk free.
  for (size_t i = 0; i < kChunks; ++i) free_[i] = i;
  free_count_ = kChunks;
  try {
    monitor_.reset(new Monitor);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (Worker& w : workers_) {
    w.owner = this;
    // If any worker lacks memory or a thread, those started are stopped and the caller decodes
    // alone.
    if (!w.decoder.Init() || !w.thread.Start(&SegmentPipeline::ThreadMain, &w)) {
      Stop();
      return false;
    }
  }
  /* Only now may the threads read heads: a caller that decodes alone
   * starts from the first. */
  Locked hold(*monitor_);
  go_ = true;
  monitor_->NotifyAll();
  return true;
}

void SegmentPipeline::ThreadMain(void* worker) {
  Worker* w = static_cast<Worker*>(worker);
  w->owner->Work(w->decoder);
}

void SegmentPipeline::Work(SegmentDecoder& decoder) {
  {
    Locked hold(*monitor_);
    while (!go_ && !stop_) monitor_->Wait();
  }
  for (;;) {
    uint64_t segment;
    Segment seg;
    {
      Locked hold(*monitor_);
      while (!stop_ && !claims_over_ && next_ >= turn_ + kAhead) monitor_->Wait();
      if (stop_ || claims_over_) return;
      segment = next_++;
      Slot& slot = slots_[segment % kAhead];
      slot = Slot();
      slot.segment = segment;
      /* Heads are read in order, under the lock. */
      const Result r = heads_->Next(segment * heads_->segment_size(), &seg);
      // The slot ends empty with the error, so Run() returns it in turn; no segment is claimed
      // after it.
      if (r != Result::kOk) {
        slot.result = r;
        slot.finished = true;
        claims_over_ = true;
        monitor_->NotifyAll();
        return;
      }
      // The last segment is claimed; later workers return.
      if (next_ == count_) claims_over_ = true;
    }
    ChunkSink out(this, segment);
    PackedAt in(seg);
    const Result r = decoder.Decode(*old_file_, window_, dict_, seg, in, out);
    out.Finish();
    Locked hold(*monitor_);
    Slot& slot = slots_[segment % kAhead];
    slot.result = r;
    slot.finished = true;
    monitor_->NotifyAll();
  }
}

Result SegmentPipeline::Take(uint64_t segment, size_t* chunk) {
  Locked hold(*monitor_);
  while (!stop_ && !(free_count_ > 0 && (segment == turn_ || free_count_ > kReserve))) monitor_->Wait();
  if (stop_) return Result::kBadPatch; /* no one reads it: the caller has left */
  *chunk = free_[--free_count_];
  return Result::kOk;
}

void SegmentPipeline::Made(uint64_t segment, size_t chunk, size_t length) {
  Locked hold(*monitor_);
  lengths_[chunk] = length;
  Slot& slot = slots_[segment % kAhead];
  // A circular queue of kChunks entries, as many as the pool holds.
  slot.queue[(slot.head + slot.count) % kChunks] = chunk;
  ++slot.count;
  monitor_->NotifyAll();
}

Result SegmentPipeline::Run(ByteSink& sink) {
  for (;;) {
    size_t chunk, length;
    {
      Locked hold(*monitor_);
      if (turn_ == count_) return Result::kOk;
      Slot& slot = slots_[turn_ % kAhead];
      while (slot.segment != turn_ || (slot.count == 0 && !slot.finished)) monitor_->Wait();
      // Empty and finished: the segment is done, and its result is checked only after all its
      // chunks were written.
      if (slot.count == 0) {
        if (slot.result != Result::kOk) return slot.result;
        ++turn_;
        monitor_->NotifyAll();
        continue;
      }
      chunk = slot.queue[slot.head];
      slot.head = (slot.head + 1) % kChunks;
      --slot.count;
      length = lengths_[chunk];
    }
    // Outside the lock, so workers go on decoding while the sink writes.
    const Result r = sink.Put(pool_.get() + chunk * kChunkSize, length);
    {
      Locked hold(*monitor_);
      // The chunk goes back to the pool even when Put failed.
      free_[free_count_++] = chunk;
      monitor_->NotifyAll();
    }
    if (r != Result::kOk) return r;
  }
}

}  // namespace olk
