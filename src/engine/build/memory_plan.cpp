#include "memory_plan.h"

#include <algorithm>
#include <functional>

namespace olk {

namespace {

/* The process with its tables, whatever the files. */
constexpr uint64_t kProcessNeed = 24ull << 20;
/* A coder's working memory per byte of its window (LZMA2 at its strongest,
 * zstd at a high level), and the largest window it takes. */
constexpr uint64_t kCoderPerWindowByte = 12;
constexpr uint64_t kLargestCoderWindow = 8ull << 20;

bool Reducible(const FileWork& f) {
  return f.new_size > 0 && (f.can_block_match ? !f.block_match : f.old_size > 0);
}

void Reduce(FileWork* f) {
  if (f->can_block_match)
    f->block_match = true;
  else
    f->old_size = 0;
}

}  // namespace

uint64_t FileNeed(const FileWork& f) {
  if (f.new_size == 0) return f.old_size; /* a removed file, read to be hashed */
  if (f.block_match) return f.old_size / 32 + f.new_size;
  return 5 * f.old_size + 2 * f.new_size;
}

uint64_t PeakNeed(const std::vector<FileWork>& files, unsigned threads) {
  threads = std::max(1u, threads);
  std::vector<uint64_t> needs;
  needs.reserve(files.size());
  uint64_t largest_new = 0, largest_held = 0;
  for (const FileWork& f : files) {
    needs.push_back(FileNeed(f));
    largest_new = std::max(largest_new, f.new_size);
    if (!f.block_match) largest_held = std::max(largest_held, f.old_size + f.new_size);
  }
  std::sort(needs.begin(), needs.end(), std::greater<uint64_t>());
  /* Matching: the files whose need is more than half the largest one at a
   * time, the others side by side. What the first ones freed the
   * allocator keeps for the thread that used it, so the other threads'
   * files come on top of the largest (measured: one file of 32 MiB and
   * four of 12 MiB peak at 230 MiB with one thread, 290 MiB with two). */
  uint64_t matching = 0;
  if (!needs.empty()) {
    const uint64_t largest = needs[0];
    size_t k = 0;
    while (k < needs.size() && needs[k] * 2 > largest) ++k;
    uint64_t side_by_side = 0;
    for (size_t i = k; i < needs.size() && i < k + threads; ++i) side_by_side += needs[i];
    const uint64_t others = k < needs.size() ? (threads - 1) * needs[k] : 0;
    matching = std::max(largest + others, side_by_side);
  }
  /* Coding: the streams (at worst the new file) while the file's two
   * versions are still held, and on every thread a coder with its output
   * (at worst the size of its input). */
  const uint64_t coder = kCoderPerWindowByte * std::min(largest_new, kLargestCoderWindow) + largest_new;
  const uint64_t coding = largest_held + largest_new + threads * coder;
  return kProcessNeed + std::max(matching, coding);
}

MemoryChoice PlanMemory(std::vector<FileWork>* files, unsigned threads, uint64_t limit) {
  MemoryChoice choice;
  choice.threads = std::max(1u, threads);
  while (choice.threads > 1 && PeakNeed(*files, choice.threads) > limit) --choice.threads;
  /* The files that can need less, largest need first; reducing the first
   * k of them lowers the peak the more the larger k, so the least k that
   * fits is found by halving. */
  std::vector<size_t> order;
  for (size_t i = 0; i < files->size(); ++i)
    if (Reducible((*files)[i])) order.push_back(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return FileNeed((*files)[a]) > FileNeed((*files)[b]); });
  auto peak_with = [&](size_t k) {
    std::vector<FileWork> trial = *files;
    for (size_t i = 0; i < k; ++i) Reduce(&trial[order[i]]);
    return PeakNeed(trial, choice.threads);
  };
  size_t lo = 0, hi = order.size();
  if (peak_with(lo) > limit) {
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (peak_with(mid) <= limit)
        hi = mid;
      else
        lo = mid + 1;
    }
  }
  for (size_t i = 0; i < lo; ++i) {
    FileWork& f = (*files)[order[i]];
    if (f.can_block_match)
      ++choice.files_block_matched;
    else
      ++choice.files_sent_whole;
    Reduce(&f);
  }
  choice.peak = PeakNeed(*files, choice.threads);
  choice.fits = choice.peak <= limit;
  return choice;
}

}  // namespace olk
