/* How long the suffix sort of a large file will take, for a display: the
 * sort itself tells nothing until it returns. */
#ifndef OLKENG_SORT_ESTIMATE_H
#define OLKENG_SORT_ESTIMATE_H

#include "encode_side.h"

#include <cstdint>

namespace olk {

/* Sorts from this size on take seconds, and are watched. */
constexpr int64_t kSortWatchedFrom = 8 << 20;

/* EstimateSortSeconds():
 * An estimate of the seconds a sort of `n` bytes takes on this machine:
 * the rate of a sort of a sample measured once per process (a tenth of a
 * second), scaled by how the time per byte grows with the size (the
 * suffix array outgrows the caches). A guess within a factor of about
 * two; zero where the sample cannot be made. */
double EstimateSortSeconds(uint64_t n);

}  // namespace olk

#endif
