/*
 * One segment of a windowed-LZ payload (window_lz.h): where it lies, its
 * head read from the stream, and its decoding.
 */
#ifndef OLKENG_WINDOW_LZ_SEGMENT_H
#define OLKENG_WINDOW_LZ_SEGMENT_H

#include <lzma.h>

#include <cstdint>
#include <memory>

#include "delta.h"
#include "olkeng/file_layer.h"
#include "olkeng/result.h"

namespace olk {

class VarintReader;

struct Segment {
  uint64_t start = 0;  /* where its window starts in the old file */
  uint64_t packed = 0; /* its LZMA2 data's length */
  uint64_t size = 0;   /* the new bytes it makes */
  File* file = nullptr;
  uint64_t offset = 0; /* where its data lies in `file`, for a stream kept as it is */
};

/* Reads the segments' heads from the stream, in order, and checks them. */
class SegmentHeads {
 public:
  /* `stored`: the stream is kept as it is (StreamDecoder::StoredAt), and
   * each segment's data is passed over, to be read where it lies. */
  SegmentHeads(VarintReader* stream, bool stored, uint64_t old_size, uint64_t new_size, size_t window,
               uint64_t segment_size)
      : stream_(stream), stored_(stored), old_size_(old_size), new_size_(new_size), window_(window),
        segment_size_(segment_size) {}

  /* Next(): the head of the segment that makes the new bytes from `pos`.
   * @return kOk, or kBadPatch (a window outside the old file, data past
   *         the stream), or a read error. */
  Result Next(uint64_t pos, Segment* s);
  uint64_t count() const { return (new_size_ + segment_size_ - 1) / segment_size_; }
  uint64_t segment_size() const { return segment_size_; }

 private:
  VarintReader* stream_;
  bool stored_;
  uint64_t old_size_, new_size_;
  size_t window_;
  uint64_t segment_size_;
};

/* One segment's LZMA2 data, read from wherever it lies. */
class PackedBytes {
 public:
  virtual ~PackedBytes() = default;
  virtual Result Read(uint8_t* dst, size_t n) = 0;
};

/* Where it lies in the patch data: a stream kept as it is, which any
 * thread may read. */
class PackedAt : public PackedBytes {
 public:
  explicit PackedAt(const Segment& s) : file_(s.file), at_(s.offset) {}
  Result Read(uint8_t* dst, size_t n) override;

 private:
  File* file_;
  uint64_t at_;
};

/* Decodes segments one after another, each in a dictionary that first
 * holds its window. One decoder keeps its dictionary from segment to
 * segment (all take the same size): a fresh one faulted its pages in
 * again, a tenth of the apply. */
class SegmentDecoder {
 public:
  SegmentDecoder();
  ~SegmentDecoder();
  SegmentDecoder(const SegmentDecoder&) = delete;
  SegmentDecoder& operator=(const SegmentDecoder&) = delete;

  /* Init(): false when memory runs out. */
  bool Init();

  /* Decode():
   * Passes the `seg.size` bytes the segment makes to `sink`, decoded from
   * `in` in a dictionary of `dict` bytes primed with the `window` bytes
   * of `old_file` from `seg.start`.
   * @return kOk, kBadPatch (data that does not decode to exactly the
   *         segment), kOldFileMismatch (the old file ends short),
   *         kFileInUse, kNoMemory, kCannotOpenPatch, or what the sink
   *         returned. */
  Result Decode(File& old_file, size_t window, uint64_t dict, const Segment& seg, PackedBytes& in, ByteSink& sink);

 private:
  Result Prime(File& old_file, uint64_t start, size_t window);

  lzma_stream s_ = LZMA_STREAM_INIT;
  std::unique_ptr<uint8_t[]> in_, out_;
};

}  // namespace olk

#endif
