#include "window_lz_segment.h"

#include <algorithm>
#include <new>

#include "filled_memory.h"
#include "varint_reader.h"

namespace olk {

namespace {

/* Input read at a time, which is also the most an LZMA2 chunk kept as it
 * is may hold; and output passed on at a time. */
constexpr size_t kIn = 64 * 1024, kOut = 64 * 1024;

}  // namespace

Result SegmentHeads::Next(uint64_t pos, Segment* s) {
  Result r;
  if ((r = stream_->Next(&s->start)) != Result::kOk || (r = stream_->Next(&s->packed)) != Result::kOk) return r;
  if (s->start > old_size_ - window_ || s->packed > stream_->Remaining()) return Result::kBadPatch;
  s->size = std::min(segment_size_, new_size_ - pos);
  return stored_ ? stream_->SkipStored(s->packed, &s->file, &s->offset) : Result::kOk;
}

Result PackedAt::Read(uint8_t* dst, size_t n) {
  size_t got = 0;
  if (file_->ReadAt(at_, dst, n, &got) != IoStatus::kOk || got != n) return Result::kCannotOpenPatch;
  at_ += n;
  return Result::kOk;
}

SegmentDecoder::SegmentDecoder() { s_.allocator = &kLzmaFilledMemory; }
SegmentDecoder::~SegmentDecoder() { lzma_end(&s_); }

bool SegmentDecoder::Init() {
  in_.reset(new (std::nothrow) uint8_t[3 + kIn]);
  out_.reset(new (std::nothrow) uint8_t[kOut]);
  return in_ && out_;
}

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

}  // namespace olk
