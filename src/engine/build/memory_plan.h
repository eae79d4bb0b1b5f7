/*
 * What a build holds in memory, from the sizes of its files and the
 * number of threads, and how it stays under a limit (BuildOptions::
 * memory_limit): first with fewer threads, then with the largest changed
 * files matched block by block, then with the largest added files sent
 * whole instead of diffed against an old file. Fitted to peak resident
 * sizes measured on generated pairs (docs in README.md, "Memory").
 */
#ifndef OLKENG_MEMORY_PLAN_H
#define OLKENG_MEMORY_PLAN_H

#include "encode_side.h"

#include <cstdint>
#include <vector>

namespace olk {

/* One file's work as the plan sees it. */
struct FileWork {
  uint64_t old_size = 0, new_size = 0;  /* old_size 0: nothing to diff against; new_size 0: removed */
  bool can_block_match = false;          /* a changed file: both versions under one name */
  bool block_match = false;              /* chosen: matched block by block */
};

/* FileNeed(): what diffing one file holds at most: both versions, the
 * suffix array of the old one and the streams; matched block by block,
 * the table and the streams (at worst the new file as literals). */
uint64_t FileNeed(const FileWork& f);

/* PeakNeed(): the most the build holds at once with `threads` threads,
 * on the safe side: while matching, the files whose need is more than
 * half the largest one at a time and the others side by side, one a
 * thread (the builder's schedule), on top of what the largest left to the
 * allocator; while coding, the streams and the two
 * versions of a file, and a coder with its output on every thread. */
uint64_t PeakNeed(const std::vector<FileWork>& files, unsigned threads);

/* The choice PlanMemory() made. */
struct MemoryChoice {
  unsigned threads = 1;
  uint64_t files_block_matched = 0;  /* by the plan, beyond those already */
  uint64_t files_sent_whole = 0;     /* added files no longer diffed */
  uint64_t peak = 0;                 /* PeakNeed() of the choice */
  bool fits = false;
};

/* PlanMemory(): lowers `threads` (down to one), then sets block_match on
 * the changed files and clears old_size of the added ones, largest need
 * first, until PeakNeed() is at most `limit`. `files` is changed in place.
 * fits is false when even all of that does not reach it. */
MemoryChoice PlanMemory(std::vector<FileWork>* files, unsigned threads, uint64_t limit);

}  // namespace olk

#endif
