/*
 * Windowed LZ: a payload for versions of a file that lie far apart.
 *
 * Between builds several releases apart, most of a file has changed a
 * little everywhere, and a delta of copies and differences carries more
 * than an LZ coder that may match short strings anywhere in the old file
 * (zstd's --patch-from wins there). This payload is that coder, held to a
 * bounded memory: the new file is cut into segments (the last one
 * shorter), and each is an LZMA2 stream whose dictionary starts out
 * holding a window of the old file (the whole old file when it is
 * smaller) around where the segment's bytes came from: where the delta's
 * copies of the segment mostly come from, else in proportion
 * (CopyWindows in delta_encode.h). A build keeps its order at least
 * roughly, so a window placed there holds most of what the segment can
 * match.
 *
 * The stream: one byte, log2 of the segment size; one byte, log2 of the
 * window size; then per segment: varint where its window starts in the
 * old file, varint length of its LZMA2 data, that data (raw LZMA2, with
 * its end marker).
 *
 * Each segment decodes on its own, so segments of up to 1 MiB (the
 * builder's) are decoded on two threads (window_lz_pipeline.h). A
 * dictionary is primed by feeding it the window, not from a copy of it
 * (window_lz_segment.h). Applying thus holds two dictionaries (window plus
 * segment) and a pool of 1 MiB: 11 MiB with the builder's shape. Larger
 * segments (2 MiB, from earlier builders) decode one at a time, in one
 * dictionary of 6 MiB.
 */
#ifndef OLKENG_WINDOW_LZ_H
#define OLKENG_WINDOW_LZ_H

#include <cstdint>
#include <vector>

#include "codec.h"
#include "delta.h"
#include "olkeng/engine.h"

namespace olk {

/* The shape the builder uses (as log2 of bytes); the largest and the
 * smallest a reader takes; the largest segments decoded two at a time. */
constexpr unsigned kLzSegmentLog = 20;    /* 1 MiB */
constexpr unsigned kLzWindowLog = 22;     /* 4 MiB, also the largest */
constexpr unsigned kLzMaxSegmentLog = 21; /* 2 MiB */
constexpr unsigned kLzMinLog = 10;
constexpr unsigned kLzPairedLog = 20;

/* DecodeWindowedLz():
 * Decodes `in` (the payload's one stream) against `old_file` (of
 * `old_size` bytes) and passes the `new_size` bytes of the new file, in
 * order, to `sink`. Checks the structure (windows inside the old file,
 * each segment's data ending exactly where declared, nothing left over);
 * the sink checks the result's hash.
 * @return kOk, kBadPatch, kCannotOpenPatch, kOldFileMismatch (the old file
 *         is shorter than declared), kFileInUse, kNoMemory, or what the
 *         sink returned. */
Result DecodeWindowedLz(StreamDecoder& in, uint64_t old_size, uint64_t new_size, File& old_file, ByteSink& sink);

}  // namespace olk

#endif
