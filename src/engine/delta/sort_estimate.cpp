#include "sort_estimate.h"

#include <divsufsort.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace olk {

namespace {

constexpr size_t kSampleSize = 1 << 20;
/* Time per byte grows by about this much for each doubling of the size
 * (measured with libdivsufsort on programs and game data, 1 to 256 MiB). */
constexpr double kGrowthPerDoubling = 1.25;

/* Seconds per byte for a sort of kSampleSize bytes of mixed content (a
 * text-like run and a pseudo-random run, as in a game's data). */
double SampleSecondsPerByte() {
  std::vector<uint8_t> sample(kSampleSize);
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < kSampleSize; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    sample[i] = i % 4096 < 2048 ? static_cast<uint8_t>('a' + x % 16) : static_cast<uint8_t>(x);
  }
  std::unique_ptr<int32_t[]> sa(new int32_t[kSampleSize]);
  const auto start = std::chrono::steady_clock::now();
  if (divsufsort(sample.data(), sa.get(), static_cast<saidx_t>(kSampleSize)) != 0) return 0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kSampleSize;
}

}  // namespace

double EstimateSortSeconds(uint64_t n) {
  static std::once_flag once;
  static double per_byte = 0;
  try {
    std::call_once(once, [] { per_byte = SampleSecondsPerByte(); });
  } catch (const std::bad_alloc&) {
    return 0;
  }
  if (per_byte <= 0 || n <= kSampleSize) return per_byte * static_cast<double>(n);
  const double doublings = std::log2(static_cast<double>(n) / kSampleSize);
  return per_byte * static_cast<double>(n) * std::pow(kGrowthPerDoubling, doublings);
}

}  // namespace olk
