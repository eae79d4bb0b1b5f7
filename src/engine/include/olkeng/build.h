/*
 * Building patch data from two folder trees: the authoring tool's side of
 * the engine (olkpack). patcheng.dll applies only and never links it.
 */
#ifndef OLKENG_BUILD_H
#define OLKENG_BUILD_H

/* Only the building side's libraries define this (src/engine/README.md). */
#ifndef OLK_ENGINE_ENCODE_SIDE
#error "olkeng/build.h is included by the applying side"
#endif

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "olkeng/engine.h"

namespace olk {

struct BuildProgress {
  uint64_t files_done = 0;
  uint64_t files_total = 0;
  uint64_t bytes_done = 0;  /* of the new files being encoded */
  uint64_t bytes_total = 0;
  /* Within a file large enough to take a while (kProgressWithinFrom): its
   * path ("" in a report of files done), the phase under way ("reading",
   * "linear matching", "sorting", "matching", "writing the delta",
   * "estimating the delta's size", "windowed LZ", "reading the old file",
   * "block matching", "compressing"), and the phase's
   * bytes done of its total, never more. A phase that cannot count (the
   * suffix sort, the compressors) has phase_total 0, an estimate of its
   * length in phase_estimate_seconds where there is one (else 0), and is
   * reported again twice a second while it runs. */
  std::string file;
  const char* phase = "";
  uint64_t phase_done = 0, phase_total = 0;
  double phase_estimate_seconds = 0;
};

/* Files from this size on (either version) report progress within them. */
constexpr uint64_t kProgressWithinFrom = 8ull << 20;

/* What the build does with a symbolic link or junction in either tree
 * (the file layer never follows one; a caller that wants links followed
 * hands the build trees whose layer follows them). */
enum class LinkPolicy : uint8_t {
  kRefuse, /* the build fails, naming the link */
  kSkip,   /* the link is left out, as if it were not there */
};

struct BuildOptions {
  unsigned threads = 0; /* 0: one per core */
  /* Called from the building threads, one call at a time. */
  std::function<void(const BuildProgress&)> progress;
  /* Paths left out of both trees, as if they were not there (see
   * MatchesExcludePattern()). A folder left out takes all below it. */
  std::vector<std::string> exclude;
  LinkPolicy links = LinkPolicy::kRefuse;
  /* Appended to the error that names a refused link, so that a tool can
   * say how its user chooses otherwise. */
  std::string link_advice;
  /* Old files of at least this many bytes are matched block by block in
   * bounded memory instead of with a suffix array (0: kBlockMatchFrom). */
  uint64_t block_match_from = 0;
  /* The patch data format version to write: 0 for the latest; 2 for
   * appliers that read no later one (no sources for added files, no
   * executable deltas). */
  uint16_t format_version = 0;
  /* Bytes the build may hold at most (0: no limit). From an estimate made
   * before any file is read: fewer threads, then the largest changed
   * files matched block by block, then the largest added files sent whole
   * rather than diffed, until it fits; the build fails at once where even
   * that does not reach it. The estimate is in `memory_plan` where set. */
  uint64_t memory_limit = 0;
  std::function<void(const struct MemoryPlan&)> memory_plan;
};

/* What a build chose to stay under BuildOptions::memory_limit. */
struct MemoryPlan {
  unsigned threads = 0;
  uint64_t files_block_matched = 0; /* changed files it matches block by block to fit */
  uint64_t files_sent_whole = 0;    /* added files it sends whole to fit */
  uint64_t estimate = 0;            /* the most it expects to hold, in bytes */
};

/* The default of BuildOptions::block_match_from: the suffix-array delta
 * holds about seven times the old file in memory, so above this it would
 * pass 2 GiB. */
constexpr uint64_t kBlockMatchFrom = 320ull << 20;

/* MatchesExcludePattern():
 * True when `path` (relative to a tree's root, '\' between components;
 * `folder` tells whether it names a folder) matches `pattern`. Letters
 * match either case, as in Windows names. In the pattern '\' (or '/')
 * separates components; '*' matches any run of characters within one
 * component, '?' one character, and '**' any run of characters across
 * components ('**\' also none at all). A pattern without a separator
 * matches the last component of a path at any depth ("*.pdb"); one with a
 * separator matches from the root ("logs\*.txt", a leading '\' allowed).
 * A pattern ending in a separator matches folders only. */
bool MatchesExcludePattern(const std::string& pattern, const std::string& path, bool folder);

/* ExcludedFromBuild():
 * True when one of `exclude` (MatchesExcludePattern()) leaves `path` out. */
bool ExcludedFromBuild(const std::vector<std::string>& exclude, const std::string& path, bool folder);

/* What a WalkBuildTree() visitor answers for an entry. */
enum class WalkAnswer : uint8_t {
  kGoOn,     /* take it (a folder: go into it) */
  kLeaveOut, /* skip it (a folder: with all it holds) */
  kStop,     /* end the walk */
};

/* WalkBuildTree():
 * Visits the entries of the tree `fs` in the order a build reads them: a
 * folder before what it holds, each folder's names in byte order; `path`
 * is relative to the root with '\' between names, `entry` as the folder's
 * listing gave it.
 * @return true when the walk went through; false when the visitor stopped
 *         it (*status kOk) or a folder could not be listed (its status in
 *         *status, its path in *folder). */
bool WalkBuildTree(FileSystem& fs,
                   const std::function<WalkAnswer(const std::string& path, const DirEntry& entry)>& visit,
                   IoStatus* status, std::string* folder);

struct BuildStats {
  uint64_t files_added = 0, files_removed = 0, files_changed = 0, files_unchanged = 0;
  /* Renamed or moved with the same bytes; not counted as added or removed. */
  uint64_t files_moved = 0;
  uint64_t folders_added = 0, folders_removed = 0;
  uint64_t old_bytes = 0;  /* total size of the old tree's files */
  uint64_t new_bytes = 0;  /* total size of the new tree's files */
  uint64_t patch_bytes = 0;
  uint64_t files_block_matched = 0; /* changed files matched block by block (see block_match_from) */
  uint64_t files_near_identical = 0; /* files diffed by the linear pass for near-identical files */
  /* Entries at the top of the new tree left out because the engine keeps
   * their names for itself in an install folder (its staging folder, its
   * lock file): a tool warns about each. */
  std::vector<std::string> left_out;
};

/* BuildPatch():
 * Compares the trees of `old_tree` and `new_tree` and writes patch data
 * that turns the first into the second to `out`. The same trees always
 * give the same bytes, whatever the number of threads. On failure
 * `*error` (if not NULL) gets a sentence that names the cause.
 * @return kOk; kCannotOpenPatch when a tree cannot be read; kCannotCreate
 *         when the output cannot be written or a name cannot be stored
 *         safely; kNoMemory. */
Result BuildPatch(FileSystem& old_tree, FileSystem& new_tree, File& out, const BuildOptions& options,
                  BuildStats* stats, std::string* error);

}  // namespace olk

#endif
