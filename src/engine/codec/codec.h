/* Entropy coding of payload streams: zstd frames and raw LZMA2 streams,
 * and a streaming decoder that reads an encoded region of the patch data
 * with bounded memory. */
#ifndef OLKENG_CODEC_H
#define OLKENG_CODEC_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "olkeng/file_layer.h"
#include "olkeng/result.h"

namespace olk {

class ReadAhead;

enum class Codec : uint8_t {
  kStored = 1, /* the bytes as they are */
  kZstd = 2,   /* one zstd frame, window at most kMaxZstdWindowLog */
  kLzma2 = 3,  /* one LZMA2 property byte, then a raw LZMA2 stream */
};

/* Limits every reader enforces, so that applying stays within its memory
 * bound whatever the patch data says. */
constexpr int kMaxZstdWindowLog = 23;           /* 8 MiB */
constexpr uint32_t kMaxLzma2Dict = 8u << 20;    /* 8 MiB */

/* The most decoded bytes one encoded byte can stand for: zstd's densest
 * block (one repeated byte) turns 4 bytes into 128 KiB; LZMA2 stays under
 * 7,000. A stream that declares more than its encoded size times this is
 * not one the codecs can produce. */
constexpr uint64_t kMaxExpansion = 32768;

/* MaxDecodedSize(): the most bytes `encoded_size` bytes in `codec` can
 * decode to (saturated). */
uint64_t MaxDecodedSize(Codec codec, uint64_t encoded_size);

/* A read-only File over bytes in memory (the index's solid area), so that
 * streams kept there decode like those kept apart. */
class SpanFile : public File {
 public:
  SpanFile(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  IoStatus ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) override;
  IoStatus Write(const void*, size_t) override { return IoStatus::kIoError; }
  IoStatus Flush() override { return IoStatus::kOk; }
  IoStatus Close() override { return IoStatus::kOk; }
  uint64_t Size() const override { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
};

/* Reads the encoded region [offset, offset+size) of `file` and hands out
 * its decoded bytes in order. Memory: one input buffer and the codec's own
 * window, both bounded. */
class StreamDecoder {
 public:
  StreamDecoder();
  ~StreamDecoder();
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  /* Init():
   * Prepares decoding of a region that must decode to exactly
   * `decoded_size` bytes. @return kOk, kBadPatch (unknown codec, limits
   * exceeded, more bytes declared than the region can decode to),
   * kNoMemory. */
  Result Init(File* file, uint64_t offset, uint64_t size, Codec codec, uint64_t decoded_size);

  /* InitReadAhead():
   * As Init(); a compressed stream that decodes to kReadAheadFrom bytes or
   * more is then decoded on a thread of its own, ahead of the reads
   * (read_ahead.h), with the same bytes and results. The builder keeps
   * streams above 64 KiB out of the solid area for this. */
  Result InitReadAhead(File* file, uint64_t offset, uint64_t size, Codec codec, uint64_t decoded_size);
  static constexpr uint64_t kReadAheadFrom = 64 << 10;

  /* Read():
   * Fills `dst` with the next `n` decoded bytes. Asking for more than the
   * declared size, or data that does not decode, gives kBadPatch; a read
   * error of the file gives kCannotOpenPatch. */
  Result Read(uint8_t* dst, size_t n);
  /* The same, with in *done how many bytes went to `dst` before an error
   * (all `n` when none). */
  Result Read(uint8_t* dst, size_t n, size_t* done);

  /* Finish():
   * Checks that every declared byte was read and that the encoded region
   * holds nothing more. */
  Result Finish();

  uint64_t remaining() const { return decoded_size_ - produced_; }

  /* StoredAt():
   * For a stream kept as it is and read where it lies (not ahead), the
   * file and the offset of its next unread byte, which any thread may
   * then read from there; false for others. */
  bool StoredAt(File** file, uint64_t* offset) const;

  /* SkipStored():
   * Passes over the next `n` bytes of such a stream without reading them.
   * @return kOk, or kBadPatch past the declared size. */
  Result SkipStored(uint64_t n);

 private:
  Result Refill();
  Result Decode(uint8_t* dst, size_t n, size_t* done);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<ReadAhead> ahead_;
  File* file_ = nullptr;
  Codec codec_ = Codec::kStored;
  uint64_t in_pos_ = 0, in_end_ = 0;
  uint64_t decoded_size_ = 0, produced_ = 0;
  std::vector<uint8_t> buf_;
  size_t buf_pos_ = 0, buf_len_ = 0;
  bool frame_done_ = false;
};

}  // namespace olk

#endif
