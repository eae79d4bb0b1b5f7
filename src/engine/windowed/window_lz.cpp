/*
 * Decodes the windowed LZ payload: checks the two shape bytes, derives the window and dictionary
 * sizes, then either runs a two-thread pipeline or decodes segment after segment here. The
 * pipeline is tried only when the payload is stored (each segment's data readable at its offset),
 * segments are at most 2^kLzPairedLog bytes and there is more than one. If it cannot start, the
 * same heads are decoded inline from the first.
 */
#include "window_lz.h"

#include <lzma.h>

#include <algorithm>

#include "varint_reader.h"
#include "window_lz_pipeline.h"
#include "window_lz_segment.h"

namespace olk {

namespace {

/* Through the stream's reader, in order: a stream that is itself coded. */
class ThroughReader : public PackedBytes {
 public:
  explicit ThroughReader(VarintReader* r) : r_(r) {}
  Result Read(uint8_t* dst, size_t n) override { return r_->Bytes(dst, n); }

 private:
  VarintReader* r_;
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
  // The window is capped at the old file: shape[1] 22 with a 1 MiB old file gives a 1 MiB window.
  const size_t window = static_cast<size_t>(std::min(old_size, uint64_t{1} << shape[1]));
  // Window plus one segment, or the whole new file when smaller: 4 MiB + 1 MiB gives 5 MiB.
  const uint64_t dict = std::max<uint64_t>(LZMA_DICT_SIZE_MIN, window + std::min(segment_size, new_size));
  File* patch_file = nullptr;
  uint64_t unused;
  const bool stored = in.StoredAt(&patch_file, &unused);
  SegmentHeads heads(&stream, stored, old_size, new_size, window, segment_size);
  if (stored && shape[0] <= kLzPairedLog && heads.count() > 1) {
    SegmentPipeline pipeline(&heads, &old_file, window, dict);
    if (pipeline.Start()) {
      if (Result r = pipeline.Run(sink); r != Result::kOk) return r;
      return stream.More() ? Result::kBadPatch : Result::kOk;
    }
  }
  SegmentDecoder decoder;
  if (!decoder.Init()) return Result::kNoMemory;
  for (uint64_t done = 0; done < new_size;) {
    Segment seg;
    if (Result r = heads.Next(done, &seg); r != Result::kOk) return r;
    PackedAt at(seg);
    ThroughReader through(&stream);
    // Stored data is read at its offset; otherwise through the stream, which must then be at this
    // segment's bytes.
    if (Result r = decoder.Decode(old_file, window, dict, seg, stored ? static_cast<PackedBytes&>(at) : through, sink);
        r != Result::kOk)
      return r;
    done += seg.size;
  }
  // Bytes left after the last segment make the payload bad.
  return stream.More() ? Result::kBadPatch : Result::kOk;
}

}  // namespace olk
