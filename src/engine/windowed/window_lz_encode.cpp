/*
 * Encodes the new file as windowed LZ: each segment becomes raw LZMA2 whose preset dictionary is
 * its window of the old file, segments are encoded in parallel, then written in order with their
 * window start and packed length after the two shape bytes. Each segment's bytes depend only on
 * its index, its window and the inputs, so the output does not depend on how segments were spread
 * over cores. A segment that fails leaves the whole call false.
 */
#include <lzma.h>

#include <algorithm>
#include <new>

#include "bytes.h"
#include "delta_encode.h"
#include "filled_memory.h"
#include "parallel.h"
#include "work_meter.h"
#include "window_lz.h"
#include "window_lz_encode.h"

namespace olk {

namespace {

/* One segment as raw LZMA2, its dictionary primed with the window. */
bool EncodeSegment(const uint8_t* window, size_t window_size, const uint8_t* src, size_t n,
                   std::vector<uint8_t>* out) {
  lzma_options_lzma opt;
  // Preset 6 sets the match search; only dict_size and the preset dictionary are then changed.
  if (lzma_lzma_preset(&opt, 6)) return false;
  // Window plus this segment; the decoder's dictionary of window plus a full segment is never
  // smaller, even for the shorter last one.
  opt.dict_size = static_cast<uint32_t>(std::max<uint64_t>(LZMA_DICT_SIZE_MIN, window_size + n));
  opt.preset_dict = window;
  opt.preset_dict_size = static_cast<uint32_t>(window_size);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  // A buffer of lzma_stream_buffer_bound(n) lets one LZMA_FINISH call end the stream; any result
  // but LZMA_STREAM_END is failure.
  out->resize(lzma_stream_buffer_bound(n));
  size_t pos = 0;
  lzma_stream s = LZMA_STREAM_INIT;
  s.allocator = &kLzmaFilledMemory;
  if (lzma_raw_encoder(&s, filters) != LZMA_OK) return false;
  s.next_in = src;
  s.avail_in = n;
  s.next_out = out->data();
  s.avail_out = out->size();
  const lzma_ret r = lzma_code(&s, LZMA_FINISH);
  pos = out->size() - s.avail_out;
  lzma_end(&s);
  if (r != LZMA_STREAM_END) return false;
  out->resize(pos);
  return true;
}

}  // namespace

bool EncodeWindowedLz(const uint8_t* old_data, size_t old_size, const uint8_t* new_data, size_t new_size,
                      CoreBudget* budget, std::vector<uint8_t>* out, unsigned segment_log, unsigned window_log,
                      WorkMeter* meter, const std::vector<uint64_t>* starts) {
  if (old_size == 0 || new_size == 0) return false;
  const uint64_t segment = uint64_t{1} << segment_log;
  const uint64_t window = std::min<uint64_t>(old_size, uint64_t{1} << window_log);
  // Rounded up: 2.5 MiB of new data in 1 MiB segments gives 3, the last 0.5 MiB.
  const size_t count = static_cast<size_t>((new_size + segment - 1) / segment);
  std::vector<std::vector<uint8_t>> packed(count);
  std::vector<uint64_t> at(count);
  // char rather than bool, so that threads writing neighbouring entries touch separate bytes
  // (vector<bool> packs bits).
  std::vector<char> ok(count, 0);
  MeterBegin(meter, "windowed LZ", new_size);
  RunParallel(
      count,
      [&](size_t i) {
        const uint64_t pos = static_cast<uint64_t>(i) * segment;
        const uint64_t n = std::min<uint64_t>(segment, new_size - pos);
        // A given start is clamped to old_size - window so the window lies inside the old file;
        // segments past the end of starts are placed in proportion.
        at[i] = starts && i < starts->size() ? std::min((*starts)[i], old_size - window)
                                             : ProportionalWindowStart(pos, n, old_size, new_size, window);
        // A bad_alloc leaves ok[i] at 0, which turns into false when segments are written out.
        try {
          ok[i] = EncodeSegment(old_data + at[i], static_cast<size_t>(window), new_data + pos,
                                static_cast<size_t>(n), &packed[i]);
        } catch (const std::bad_alloc&) {
        }
        // The meter counts the segment whether or not it encoded.
        MeterAdd(meter, n);
      },
      budget);
  try {
    out->clear();
    // The segment and window logs, as the decoder reads them first.
    out->push_back(static_cast<uint8_t>(segment_log));
    out->push_back(static_cast<uint8_t>(window_log));
    for (size_t i = 0; i < count; ++i) {
      if (!ok[i]) return false;
      PutVarint(out, at[i]);
      PutVarint(out, packed[i].size());
      PutBytes(out, packed[i].data(), packed[i].size());
      // Each segment's packed bytes are released once copied, so the pieces and the output are not
      // both held whole.
      std::vector<uint8_t>().swap(packed[i]);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace olk
