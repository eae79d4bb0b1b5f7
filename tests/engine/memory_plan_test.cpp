// The plan that keeps a build under --memory: what it gives up, in which
// order, and that what it reports fits.
#include "build/memory_plan.h"

#include <gtest/gtest.h>

#include <vector>

namespace olk {
namespace {

constexpr uint64_t kMiB = 1 << 20;

FileWork Changed(uint64_t mib) { return FileWork{mib * kMiB, mib * kMiB, true, false}; }
FileWork Added(uint64_t mib, uint64_t source_mib) { return FileWork{source_mib * kMiB, mib * kMiB, false, false}; }
FileWork Removed(uint64_t mib) { return FileWork{mib * kMiB, 0, false, false}; }

TEST(MemoryPlanTest, GivesUpThreadsThenTheLargestFilesFirstAndNoMoreThanNeeded) {
  const std::vector<FileWork> tree = {Changed(200), Added(150, 140), Changed(40), Removed(300), Changed(1)};
  const unsigned threads = 4;
  for (uint64_t limit_mib : {100000, 2500, 2000, 1800, 1500, 1300, 1100, 900, 700}) {
    SCOPED_TRACE(limit_mib);
    std::vector<FileWork> files = tree;
    const MemoryChoice c = PlanMemory(&files, threads, limit_mib * kMiB);
    if (!c.fits) {
      // Only where giving up everything would not do either.
      std::vector<FileWork> floor = tree;
      for (FileWork& f : floor) {
        if (f.can_block_match) f.block_match = true;
        if (!f.can_block_match && f.new_size) f.old_size = 0;
      }
      EXPECT_GT(PeakNeed(floor, 1), limit_mib * kMiB);
      continue;
    }
    EXPECT_LE(c.peak, limit_mib * kMiB);
    EXPECT_EQ(c.peak, PeakNeed(files, c.threads));
    // Files are given up only at one thread...
    if (c.files_block_matched + c.files_sent_whole > 0) {
      EXPECT_EQ(c.threads, 1u);
    }
    // ...and only as many as it takes: one more thread, or one file fewer, would not fit.
    if (c.threads < threads && c.files_block_matched + c.files_sent_whole == 0) {
      EXPECT_GT(PeakNeed(tree, c.threads + 1), limit_mib * kMiB);
    }
    size_t last = files.size();  // the smallest need given up
    for (size_t i = 0; i < files.size(); ++i)
      if ((files[i].block_match || files[i].old_size != tree[i].old_size) &&
          (last == files.size() || FileNeed(tree[i]) < FileNeed(tree[last])))
        last = i;
    if (last < files.size()) {
      std::vector<FileWork> kept = files;
      kept[last] = tree[last];
      EXPECT_GT(PeakNeed(kept, 1), limit_mib * kMiB);
    }
    // The largest need goes first: the 200 MiB change before the 150 MiB
    // addition before the 40 MiB change; a removed file is never touched.
    if (files[1].old_size == 0) {
      EXPECT_TRUE(files[0].block_match);
    }
    if (files[2].block_match) {
      EXPECT_EQ(files[1].old_size, 0u);
    }
    EXPECT_FALSE(files[3].block_match);
    EXPECT_EQ(files[3].old_size, 300 * kMiB);
    EXPECT_EQ(c.files_block_matched, unsigned(files[0].block_match) + files[2].block_match + files[4].block_match);
    EXPECT_EQ(c.files_sent_whole, unsigned(files[1].old_size == 0));
  }
}

TEST(MemoryPlanTest, ALimitNothingReachesDoesNotFit) {
  // Even block by block and on one thread, a 300 MiB file is read whole
  // to be hashed when it is removed, and a 100 MiB added file is coded.
  std::vector<FileWork> files = {Removed(300), Added(100, 0)};
  const MemoryChoice c = PlanMemory(&files, 2, 200 * kMiB);
  EXPECT_FALSE(c.fits);
  EXPECT_EQ(c.threads, 1u);
  EXPECT_GT(c.peak, 200 * kMiB);
}

}  // namespace
}  // namespace olk
