/* The encoding side of the windowed LZ (window_lz.h). */
#ifndef OLKENG_WINDOW_LZ_ENCODE_H
#define OLKENG_WINDOW_LZ_ENCODE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "encode_side.h"
#include "window_lz.h"

namespace olk {

class CoreBudget;
class WorkMeter;

/* EncodeWindowedLz():
 * The stream that turns `old_data` into `new_data` (both non-empty), in
 * segments of 2^segment_log bytes with windows of 2^window_log (tests
 * make them small), encoded on the cores `budget` grants; the bytes do
 * not depend on how many; `meter` (may be NULL) hears of each segment
 * done. `starts`, where given, holds each segment's window offset (as
 * ComputeDelta() places them, CopyWindows); else each sits in proportion.
 * @return false when memory runs out. */
bool EncodeWindowedLz(const uint8_t* old_data, size_t old_size, const uint8_t* new_data, size_t new_size,
                      CoreBudget* budget, std::vector<uint8_t>* out, unsigned segment_log = kLzSegmentLog,
                      unsigned window_log = kLzWindowLog, WorkMeter* meter = nullptr,
                      const std::vector<uint64_t>* starts = nullptr);

}  // namespace olk

#endif
