/* The encoding side of the delta (delta.h): finding the matches and
 * writing the three streams. */
#ifndef OLKENG_DELTA_ENCODE_H
#define OLKENG_DELTA_ENCODE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "delta.h"
#include "encode_side.h"

namespace olk {

class CoreBudget;
class WorkMeter;
struct ExecutablePair;

/* The largest old file the delta encoder takes (its suffix array is
 * indexed with 32-bit integers). The builder gives larger files, and
 * those from BuildOptions::block_match_from on, to the block matcher
 * (block_matcher.h). */
constexpr uint64_t kMaxDeltaOldSize = (1ull << 31) - 16;

/* Where the copies of each stretch of the new file come from. The caller
 * sets the stretch and window sizes; ComputeDelta() fills `start` with, for
 * each stretch of 2^stretch_log new bytes, the offset of the old window of
 * 2^window_log bytes that holds the most bytes the stretch's copies take,
 * where that is more than a window placed in proportion holds; otherwise
 * the proportional offset. The windowed LZ primes each segment's
 * dictionary there: a large program rebuilt releases later keeps its code
 * in order only roughly, and in proportion its window missed most of it. */
struct CopyWindows {
  unsigned stretch_log = 0, window_log = 0;
  std::vector<uint64_t> start;
};

/* ComputeDelta():
 * Computes the three streams that turn `old_data` into `new_data`. Uses
 * extra cores from `budget` when it grants them; the result does not
 * depend on how many it grants. With `exe` (both files are x86 images),
 * the copies start from the old bytes with their references predicted
 * (x86_refs.h), and the control stream begins with the new image's
 * layout: the executable form of a delta. `meter` (may be NULL) hears of
 * the sort, the matching and the writing of the streams. `windows`, where
 * given, is filled as its comment says.
 * @return false when memory runs out or `old_size` is too large. */
bool ComputeDelta(const uint8_t* old_data, size_t old_size, const uint8_t* new_data, size_t new_size,
                  CoreBudget* budget, DeltaStreams* out, const ExecutablePair* exe = nullptr,
                  WorkMeter* meter = nullptr, CopyWindows* windows = nullptr);

/* ProportionalWindowStart():
 * The old offset of the window for the new bytes [pos, pos + n): centred
 * on the old position in proportion, which is where a build that kept its
 * order has them. */
uint64_t ProportionalWindowStart(uint64_t pos, uint64_t n, uint64_t old_size, uint64_t new_size, uint64_t window);

}  // namespace olk

#endif
