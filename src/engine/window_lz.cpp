#include "window_lz.h"

#include <lzma.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "filled_memory.h"
#include "varint_reader.h"
#include "worker_thread.h"

namespace olk {

namespace {

/* Input read at a time, which is also the most an LZMA2 chunk kept as it
 * is may hold; and output passed on at a time. */
constexpr size_t kIn = 64 * 1024, kOut = 64 * 1024;

/* One segment's LZMA2 data, read from wherever it lies. */
class PackedBytes {
 public:
  virtual ~PackedBytes() = default;
  virtual Result Read(uint8_t* dst, size_t n) = 0;
};

/* Through the stream's reader, in order: a stream that is itself coded. */
class ThroughReader : public PackedBytes {
 public:
  explicit ThroughReader(VarintReader* r) : r_(r) {}
  Result Read(uint8_t* dst, size_t n) override { return r_->Bytes(dst, n); }

 private:
  VarintReader* r_;
};

/* Where it lies in the patch data: a stream kept as it is, which either
 * thread may read. */
class AtOffset : public PackedBytes {
 public:
  AtOffset(File* file, uint64_t at) : file_(file), at_(at) {}
  Result Read(uint8_t* dst, size_t n) override {
    size_t got = 0;
    if (file_->ReadAt(at_, dst, n, &got) != IoStatus::kOk || got != n) return Result::kCannotOpenPatch;
    at_ += n;
    return Result::kOk;
  }

 private:
  File* file_;
  uint64_t at_;
};

struct Segment {
  uint64_t start = 0;  /* where its window starts in the old file */
  uint64_t packed = 0; /* its LZMA2 data's length */
  uint64_t size = 0;   /* the new bytes it makes */
  File* file = nullptr;
  uint64_t offset = 0; /* where its data lies in `file`, for a stream kept as it is */
};

/* Decodes segments one after another. Each fills the dictionary whole:
 * the window, then the segment. */
class SegmentDecoder {
 public:
  SegmentDecoder() { s_.allocator = &kLzmaFilledMemory; }
  ~SegmentDecoder() { lzma_end(&s_); }
  SegmentDecoder(const SegmentDecoder&) = delete;
  SegmentDecoder& operator=(const SegmentDecoder&) = delete;

  bool Init() {
    in_.reset(new (std::nothrow) uint8_t[3 + kIn]);
    out_.reset(new (std::nothrow) uint8_t[kOut]);
    return in_ && out_;
  }

  Result Decode(File& old_file, size_t window, uint64_t dict, const Segment& seg, PackedBytes& in, ByteSink& sink);

 private:
  Result Prime(File& old_file, uint64_t start, size_t window);

  lzma_stream s_ = LZMA_STREAM_INIT;
  std::unique_ptr<uint8_t[]> in_, out_;
};

/* The dictionary starts out holding the window, as if it were a preset
 * dictionary: the old bytes go in as LZMA2 chunks kept as they are, the
 * first of which resets the dictionary, and their output is dropped. A
 * segment encoded with the window as its preset decodes the same after
 * them (its first chunk does not reset the dictionary), and no buffer
 * holds the window beside the dictionary. */
Result SegmentDecoder::Prime(File& old_file, uint64_t start, size_t window) {
  for (size_t done = 0; done < window;) {
    const size_t n = std::min(kIn, window - done);
    size_t got = 0;
    const IoStatus s = old_file.ReadAt(start + done, in_.get() + 3, n, &got);
    if (s != IoStatus::kOk) return s == IoStatus::kInUse ? Result::kFileInUse : Result::kOldFileMismatch;
    if (got != n) return Result::kOldFileMismatch;
    in_[0] = done == 0 ? 0x01 : 0x02;
    in_[1] = static_cast<uint8_t>((n - 1) >> 8);
    in_[2] = static_cast<uint8_t>(n - 1);
    s_.next_in = in_.get();
    s_.avail_in = 3 + n;
    while (s_.avail_in > 0) {
      s_.next_out = out_.get();
      s_.avail_out = kOut;
      const lzma_ret lr = lzma_code(&s_, LZMA_RUN);
      if (lr == LZMA_MEM_ERROR) return Result::kNoMemory;
      if (lr != LZMA_OK) return Result::kBadPatch;
    }
    done += n;
  }
  return Result::kOk;
}

Result SegmentDecoder::Decode(File& old_file, size_t window, uint64_t dict, const Segment& seg, PackedBytes& in,
                              ByteSink& sink) {
  lzma_options_lzma opt;
  if (lzma_lzma_preset(&opt, 0)) return Result::kNoMemory;
  opt.dict_size = static_cast<uint32_t>(dict);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_ret lr = lzma_raw_decoder(&s_, filters);
  if (lr == LZMA_MEM_ERROR) return Result::kNoMemory;
  if (lr != LZMA_OK) return Result::kBadPatch;
  Result r = Prime(old_file, seg.start, window);
  if (r != Result::kOk) return r;
  uint64_t left_in = seg.packed, left_out = seg.size;
  s_.avail_in = 0;
  for (;;) {
    if (s_.avail_in == 0 && left_in > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kIn, left_in));
      if ((r = in.Read(in_.get(), n)) != Result::kOk) return r;
      s_.next_in = in_.get();
      s_.avail_in = n;
      left_in -= n;
    }
    s_.next_out = out_.get();
    /* One byte more than the segment may hold: a stream that goes on past
     * it is caught here. */
    s_.avail_out = static_cast<size_t>(std::min<uint64_t>(kOut, left_out + 1));
    lr = lzma_code(&s_, left_in == 0 ? LZMA_FINISH : LZMA_RUN);
    const size_t made = static_cast<size_t>(s_.next_out - out_.get());
    if (made > left_out) return Result::kBadPatch;
    if (made > 0 && (r = sink.Put(out_.get(), made)) != Result::kOk) return r;
    left_out -= made;
    if (lr == LZMA_STREAM_END) break;
    if (lr == LZMA_MEM_ERROR) return Result::kNoMemory;
    if (lr != LZMA_OK) return Result::kBadPatch;
    /* No progress with all input given: the data ends too soon. */
    if (made == 0 && s_.avail_in == 0 && left_in == 0) return Result::kBadPatch;
  }
  if (left_out != 0 || left_in != 0 || s_.avail_in != 0) return Result::kBadPatch;
  return Result::kOk;
}

/* A decoded segment held until its turn. */
class SegmentBuffer : public ByteSink {
 public:
  bool Init(size_t capacity) {
    bytes_.reset(new (std::nothrow) uint8_t[capacity]);
    capacity_ = capacity;
    return bytes_ != nullptr;
  }
  void Clear() { size_ = 0; }
  Result Put(const uint8_t* data, size_t n) override {
    if (n > capacity_ - size_) return Result::kBadPatch; /* the decoder never makes more than a segment */
    std::memcpy(bytes_.get() + size_, data, n);
    size_ += n;
    return Result::kOk;
  }
  const uint8_t* bytes() const { return bytes_.get(); }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t capacity_ = 0, size_ = 0;
};

/* The other core's share: every second segment, decoded into a buffer
 * that the caller passes on in its turn. */
class SegmentWorker {
 public:
  SegmentWorker() = default;
  ~SegmentWorker() {
    if (!started_) return;
    {
      Locked hold(*monitor_);
      stop_ = true;
      monitor_->NotifyAll();
    }
    thread_.Join();
  }
  SegmentWorker(const SegmentWorker&) = delete;
  SegmentWorker& operator=(const SegmentWorker&) = delete;

  /* Start(): false when memory or a thread is lacking; the caller then
   * decodes every segment itself. */
  bool Start(File* old_file, size_t window, uint64_t dict, size_t segment_size) {
    old_file_ = old_file;
    window_ = window;
    dict_ = dict;
    if (!decoder_.Init() || !out_.Init(segment_size)) return false;
    try {
      monitor_.reset(new Monitor);
    } catch (const std::bad_alloc&) {
      return false;
    }
    started_ = thread_.Start(&SegmentWorker::Run, this);
    return started_;
  }

  void Give(const Segment& seg) {
    Locked hold(*monitor_);
    job_ = seg;
    given_ = true;
    monitor_->NotifyAll();
  }

  /* Wait(): the given segment's result; its bytes are then in out(). */
  Result Wait() {
    Locked hold(*monitor_);
    while (!finished_) monitor_->Wait();
    finished_ = false;
    return result_;
  }
  const SegmentBuffer& out() const { return out_; }

 private:
  static void Run(void* self) { static_cast<SegmentWorker*>(self)->Loop(); }
  void Loop() {
    for (;;) {
      Segment seg;
      {
        Locked hold(*monitor_);
        while (!given_ && !stop_) monitor_->Wait();
        if (stop_) return;
        given_ = false;
        seg = job_;
      }
      out_.Clear();
      AtOffset in(seg.file, seg.offset);
      const Result r = decoder_.Decode(*old_file_, window_, dict_, seg, in, out_);
      Locked hold(*monitor_);
      result_ = r;
      finished_ = true;
      monitor_->NotifyAll();
    }
  }

  File* old_file_ = nullptr;
  size_t window_ = 0;
  uint64_t dict_ = 0;
  SegmentDecoder decoder_;
  SegmentBuffer out_;
  std::unique_ptr<Monitor> monitor_;
  Segment job_;
  bool given_ = false, finished_ = false, stop_ = false, started_ = false;
  Result result_ = Result::kOk;
  WorkerThread thread_; /* last: it ends before the rest goes */
};

}  // namespace

Result DecodeWindowedLz(StreamDecoder& in, uint64_t old_size, uint64_t new_size, File& old_file, ByteSink& sink) {
  if (old_size == 0) return Result::kBadPatch;
  VarintReader stream(&in);
  uint8_t shape[2];
  if (stream.Remaining() < 2) return Result::kBadPatch;
  if (Result r = stream.Bytes(shape, 2); r != Result::kOk) return r;
  if (shape[0] < kLzMinLog || shape[0] > kLzMaxSegmentLog || shape[1] < kLzMinLog || shape[1] > kLzWindowLog)
    return Result::kBadPatch;
  const uint64_t segment_size = uint64_t{1} << shape[0];
  const size_t window = static_cast<size_t>(std::min(old_size, uint64_t{1} << shape[1]));
  /* One size for every segment's dictionary, so that each decoder keeps
   * its own from segment to segment (a fresh one faulted its pages in
   * again: a tenth of the apply). */
  const uint64_t dict = std::max<uint64_t>(LZMA_DICT_SIZE_MIN, window + std::min(segment_size, new_size));
  File* patch_file = nullptr;
  uint64_t unused;
  const bool stored = in.StoredAt(&patch_file, &unused);
  SegmentDecoder mine;
  if (!mine.Init()) return Result::kNoMemory;
  SegmentWorker worker;
  const bool paired = stored && shape[0] <= kLzPairedLog && new_size > segment_size &&
                      worker.Start(&old_file, window, dict, static_cast<size_t>(segment_size));
  auto head = [&](uint64_t pos, Segment* s) {
    Result r;
    if ((r = stream.Next(&s->start)) != Result::kOk || (r = stream.Next(&s->packed)) != Result::kOk) return r;
    if (s->start > old_size - window || s->packed > stream.Remaining()) return Result::kBadPatch;
    s->size = std::min(segment_size, new_size - pos);
    return stored ? stream.SkipStored(s->packed, &s->file, &s->offset) : Result::kOk;
  };
  for (uint64_t done = 0; done < new_size;) {
    Segment seg, next;
    if (Result r = head(done, &seg); r != Result::kOk) return r;
    /* The next segment goes to the worker; a fault in its head is met
     * after this segment, where reading them in order meets it. */
    Result later = Result::kOk;
    bool given = false;
    if (paired && done + seg.size < new_size) {
      later = head(done + seg.size, &next);
      if (later == Result::kOk) {
        worker.Give(next);
        given = true;
      }
    }
    Result r;
    if (stored) {
      AtOffset src(seg.file, seg.offset);
      r = mine.Decode(old_file, window, dict, seg, src, sink);
    } else {
      ThroughReader src(&stream);
      r = mine.Decode(old_file, window, dict, seg, src, sink);
    }
    if (given) {
      const Result theirs = worker.Wait();
      if (r == Result::kOk) r = theirs;
      if (r == Result::kOk) r = sink.Put(worker.out().bytes(), worker.out().size());
    }
    if (r != Result::kOk) return r;
    if (later != Result::kOk) return later;
    done += seg.size + (given ? next.size : 0);
  }
  return stream.More() ? Result::kBadPatch : Result::kOk;
}

}  // namespace olk
