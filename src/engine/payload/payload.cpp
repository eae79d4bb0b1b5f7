#include "payload.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "bytes.h"
#include "window_lz.h"
#include "x86_refs.h"

namespace olk {

namespace {

constexpr size_t kChunk = 64 * 1024;

bool ValidCodec(uint8_t c) { return c >= 1 && c <= 3; }

/* Prepares the decoder of one stream, wherever it lies; a large one is
 * decoded ahead of its reader, on the other core. */
Result InitStream(StreamDecoder* dec, const StreamRef& ref, File& patch, SpanFile& solid) {
  if (ref.codec == 0) return dec->Init(&solid, ref.offset, ref.decoded_size, Codec::kStored, ref.decoded_size);
  if (!ValidCodec(ref.codec)) return Result::kBadPatch;
  return dec->InitReadAhead(&patch, ref.offset, ref.encoded_size, static_cast<Codec>(ref.codec), ref.decoded_size);
}

Result DecodeWhole(const PatchEntry& e, File& patch, SpanFile& solid, ByteSink& sink) {
  if (e.streams[0].decoded_size != e.new_size) return Result::kBadPatch;
  StreamDecoder dec;
  Result r = InitStream(&dec, e.streams[0], patch, solid);
  if (r != Result::kOk) return r;
  std::vector<uint8_t> buf;
  try {
    buf.resize(kChunk);
  } catch (const std::bad_alloc&) {
    return Result::kNoMemory;
  }
  uint64_t left = e.new_size;
  while (left > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
    if ((r = dec.Read(buf.data(), n)) != Result::kOk) return r;
    if ((r = sink.Put(buf.data(), n)) != Result::kOk) return r;
    left -= n;
  }
  return dec.Finish();
}

}  // namespace

bool DeclaredSizesPossible(const PatchEntry& e) {
  auto most = [](const StreamRef& r) {
    return r.codec == 0 ? r.decoded_size : MaxDecodedSize(static_cast<Codec>(r.codec), r.encoded_size);
  };
  if (e.encoding == Encoding::kCopy) return e.new_size == e.old_size;
  /* Windowed LZ: one stream, whose LZMA2 expands no more than a codec's. */
  if (e.encoding == Encoding::kWindowedLz)
    return e.old_size > 0 && e.streams[0].decoded_size <= most(e.streams[0]) &&
           e.new_size <= SatMul(e.streams[0].decoded_size, kMaxExpansion);
  if (!IsDelta(e.encoding)) return e.new_size == e.streams[0].decoded_size && e.new_size <= most(e.streams[0]);
  /* An executable delta's control stream starts with the new layout. */
  const uint64_t layout = e.encoding == Encoding::kExecutableDelta ? kMaxLayoutBytes + 10 : 0;
  const StreamRef &ctrl = e.streams[0], &diff = e.streams[1], &extra = e.streams[2];
  for (const StreamRef& r : e.streams)
    if (r.decoded_size > most(r)) return false;
  if (extra.decoded_size > e.new_size) return false;
  if (ctrl.decoded_size > SatAdd(SatMul(e.new_size, kMaxRecordBytes), layout)) return false;
  if (diff.decoded_size > SatMul(e.new_size, kMaxPairBytes)) return false;
  /* A record takes at least three bytes and copies at most the old file. */
  return e.new_size <= SatAdd(SatMul(ctrl.decoded_size / 3, e.old_size), extra.decoded_size);
}

namespace {

/* An added file that is an exact copy of its source: the source's bytes
 * as they are (the sink checks the hash). */
Result CopySource(const PatchEntry& e, File* old_file, ByteSink& sink) {
  if (!old_file) return Result::kBadPatch;
  /* Not zeroed, and no larger than the cache holds: a moved folder is
   * many copies, and zeroing a MiB for each cost more than the copy. */
  const size_t size = static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(e.new_size, 256 << 10)));
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[size]);
  if (!buf) return Result::kNoMemory;
  for (uint64_t pos = 0; pos < e.new_size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size, e.new_size - pos));
    size_t got = 0;
    const IoStatus s = old_file->ReadAt(pos, buf.get(), want, &got);
    if (s != IoStatus::kOk) return s == IoStatus::kInUse ? Result::kFileInUse : Result::kOldFileMismatch;
    if (got != want) return Result::kOldFileMismatch;
    if (Result r = sink.Put(buf.get(), want); r != Result::kOk) return r;
    pos += want;
  }
  return Result::kOk;
}

}  // namespace

Result DecodePayload(const PatchInfo& info, const PatchEntry& entry, File& patch, File* old_file, ByteSink& sink,
                     OldFileCache* cache) {
  SpanFile solid(info.solid.data(), info.solid.size());
  /* What the others decode with needs the memory more. */
  if (cache && entry.encoding != Encoding::kDelta && entry.encoding != Encoding::kExecutableDelta) cache->Release();
  switch (entry.encoding) {
    case Encoding::kStored:
    case Encoding::kZstd:
    case Encoding::kLzma2:
      return DecodeWhole(entry, patch, solid, sink);
    case Encoding::kDelta:
    case Encoding::kExecutableDelta: {
      if (!old_file || !DeclaredSizesPossible(entry)) return Result::kBadPatch;
      StreamDecoder ctrl, diff, extra;
      Result r;
      if ((r = InitStream(&ctrl, entry.streams[0], patch, solid)) != Result::kOk) return r;
      if ((r = InitStream(&diff, entry.streams[1], patch, solid)) != Result::kOk) return r;
      if ((r = InitStream(&extra, entry.streams[2], patch, solid)) != Result::kOk) return r;
      return DecodeDelta(entry, ctrl, diff, extra, *old_file, sink, cache);
    }
    case Encoding::kCopy:
      return CopySource(entry, old_file, sink);
    case Encoding::kWindowedLz: {
      if (!old_file || !DeclaredSizesPossible(entry)) return Result::kBadPatch;
      StreamDecoder in;
      if (Result r = InitStream(&in, entry.streams[0], patch, solid); r != Result::kOk) return r;
      return DecodeWindowedLz(in, entry.old_size, entry.new_size, *old_file, sink);
    }
    case Encoding::kNone:
      break;
  }
  return Result::kBadPatch;
}

}  // namespace olk
