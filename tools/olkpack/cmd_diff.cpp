// olkpack diff: patch data from two folder trees.
#include <stdio.h>

#include <chrono>
#include <memory>
#include <string>

#include "command_line.h"
#include "diagnostics.h"
#include "engine_commands.h"
#include "memory_limit.h"
#include "report.h"
#include "olkeng/build.h"
#include "olkeng/engine.h"
#include "output_target.h"
#include "progress.h"
#include "system/atomic_output.h"
#include "tree_options.h"

namespace {

// The engine writes through its File interface; this one feeds the
// all-or-nothing output file.
class AtomicFile : public olk::File {
 public:
  // Holds the output without owning it; in RunDiff the AtomicOutput is declared first, so it
  // outlives this file.
  explicit AtomicFile(AtomicOutput* out) : out_(out) {}
  // The output is write-only, so every read fails with zero bytes got.
  olk::IoStatus ReadAt(uint64_t, void*, size_t, size_t* got) override {
    *got = 0;
    return olk::IoStatus::kIoError;
  }
  // size_ grows only by bytes the output accepted, so Size() is what has been written so far; a
  // failed write leaves it unchanged.
  olk::IoStatus Write(const void* buf, size_t n) override {
    if (!out_->Write(buf, n)) return olk::IoStatus::kIoError;
    size_ += n;
    return olk::IoStatus::kOk;
  }
  // Flush and Close do nothing; the file is finished and made visible only by Finish and Commit in
  // RunDiff.
  olk::IoStatus Flush() override { return olk::IoStatus::kOk; }
  olk::IoStatus Close() override { return olk::IoStatus::kOk; }
  uint64_t Size() const override { return size_; }

 private:
  AtomicOutput* out_;
  uint64_t size_ = 0;
};

// Why `tree` cannot be diffed, or empty when it is a folder.
std::string WhyNotATree(olk::FileSystem& tree) {
  olk::EntryInfo info;
  // The empty path asks about the tree's root itself; a root reported as kNone counts as missing,
  // like kNotFound.
  const olk::IoStatus s = tree.Stat("", &info);
  if (s == olk::IoStatus::kNotFound || (s == olk::IoStatus::kOk && info.type == olk::EntryType::kNone))
    return "no such folder";
  if (s != olk::IoStatus::kOk) return std::string("cannot read the folder: ") + olk::IoStatusName(s);
  return info.type == olk::EntryType::kDirectory ? "" : "not a folder";
}

// ", 2 large files matched block by block"; nothing for none.
std::string Counted(uint64_t n, const char* what, const char* how) {
  // Example: n = 2 gives ", 2 large files matched block by block"; n = 1 drops the plural s.
  if (n == 0) return "";
  return ", " + std::to_string(n) + " " + what + (n == 1 ? " " : "s ") + how;
}

}  // namespace

// The steps fail cheaply first: arguments, the output rule, then both trees, and only then the
// output file and the long build.
int RunDiff(int argc, char** argv) {
  CommandLine cli("diff");
  std::string oldDir, newDir, outPath;
  unsigned threads = 0;
  bool force = false;
  TreeChoice choice;
  cli.app().add_option("OLD_DIR", oldDir, "the build the players have")->required();
  cli.app().add_option("NEW_DIR", newDir, "the build to patch them to")->required();
  cli.app().add_option("-o,--output", outPath, "the patch data to write")->required()->type_name("OUT.pat");
  cli.app().add_option("--threads", threads, "threads to encode with, 1 to 1024 (default: one per core)")
      ->check(CLI::Range(1u, 1024u))
      ->type_name("N");
  // Left at 0 when not given, which the build options receive as is; the range keeps any given
  // value within 16 bits for the cast below.
  unsigned format_version = 0;
  cli.app()
      .add_option("--format-version", format_version,
                   "patch data format to write: 2, 3, 4 or 5 (default: the latest; 2 for installers that read "
                   "no later)")
      ->check(CLI::Range(1u, 65535u))
      ->type_name("N");
  std::string memory;
  cli.app().add_option("--memory", memory,
                       "hold at most this much (512M, 2G): fewer threads, or large files matched block by block")
      ->type_name("LIMIT");
  choice.Add(cli.app());
  cli.app().add_flag("-f,--force", force, "replace OUT.pat if it exists");
  if (int status = cli.Parse(argc, argv); status >= 0) return status;
  // Stays 0 when --memory is absent; the no-memory branch after the build tests it.
  uint64_t memoryLimit = 0;
  if (!memory.empty() && !ParseMemoryLimit(memory, &memoryLimit))
    return cli.Mistake("--memory " + memory + ": not a size (like 512M or 2G)");

  std::string file, cause;
  // The output path is checked against the force flag, both trees and the exclude-from files
  // before any tree is opened.
  OutputRule rule;
  rule.force = force;
  rule.trees = {oldDir, newDir};
  rule.inputs = choice.excludeFrom;
  if (!CheckOutput(outPath, rule, &cause)) return Fail(outPath, cause);

  const auto start = std::chrono::steady_clock::now();
  olk::BuildOptions options;
  options.threads = threads;
  options.format_version = static_cast<uint16_t>(format_version);
  if (!choice.Apply(options, file, cause)) return Fail(file, cause);
  std::unique_ptr<olk::FileSystem> oldTree = choice.OpenTree(oldDir);
  std::unique_ptr<olk::FileSystem> newTree = choice.OpenTree(newDir);
  // Both trees are checked before the output is created, so a wrong folder stops the command
  // before Create.
  for (const auto& [dir, tree] : {std::make_pair(oldDir, oldTree.get()), std::make_pair(newDir, newTree.get())})
    if (const std::string why = WhyNotATree(*tree); !why.empty()) return Fail(dir, why);

  AtomicOutput out(outPath, force);
  if (!out.Create()) return Fail(outPath, out.Error());
  AtomicFile patch(&out);

  ProgressDisplay progress("diff", ChooseProgressForm(report::Quiet()));
  progress.Stage("comparing " + oldDir + " and " + newDir);
  bool encoding = false;
  // The first call switches the stage from comparing to encoding and draws the totals at once;
  // calls naming a file only update the in-file line, and calls with an empty file update the
  // overall counts.
  auto showProgress = [&](const olk::BuildProgress& p) {
    if (!encoding) {
      encoding = true;
      progress.Stage("encoding " + std::to_string(p.files_total) + " files (" + HumanBytes(p.bytes_total) + ")");
      progress.Update(p.files_done, p.files_total, p.bytes_done, p.bytes_total);
    }
    progress.Within({p.file, p.phase, p.phase_done, p.phase_total, p.phase_estimate_seconds});
    if (!p.file.empty()) return;
    progress.Update(p.files_done, p.files_total, p.bytes_done, p.bytes_total);
    // What remains (the index, the layout, the writing) has no count.
    if (p.files_done == p.files_total) progress.Stage("writing the patch data");
  };
  // Unwatched, a build spares the watching (a sample sort for the estimate).
  if (progress.form() != ProgressForm::kQuiet) options.progress = showProgress;
  options.memory_limit = memoryLimit;
  bool planned = false;
  // planned records whether the engine reached a memory plan; it separates a limit too small to
  // plan with from running out of memory later.
  options.memory_plan = [&](const olk::MemoryPlan& plan) {
    planned = true;
    progress.Note("--memory " + memory + ": " + std::to_string(plan.threads) +
                  (plan.threads == 1 ? " thread" : " threads") +
                  Counted(plan.files_block_matched, "large file", "matched block by block") +
                  Counted(plan.files_sent_whole, "added file", "sent whole") +
                  ", about " + HumanBytes(plan.estimate) + " at most");
    // Written whenever a plan arrives, so the JSON report shows the plan chosen under the limit.
    report::Fields()["memory"] = {{"limit", memoryLimit},
                                  {"threads", plan.threads},
                                  {"block_matched", plan.files_block_matched},
                                  {"sent_whole", plan.files_sent_whole},
                                  {"estimate", plan.estimate}};
  };
  olk::BuildStats stats;
  std::string error;
  olk::Result r = olk::BuildPatch(*oldTree, *newTree, patch, options, &stats, &error);
  progress.Clear();
  // A kNoMemory before any plan is blamed on the --memory argument; any other failure is blamed on
  // the output path, in the engine's words or else the result name.
  if (r == olk::Result::kNoMemory && memoryLimit && !planned) return Fail("--memory " + memory, error);
  if (r != olk::Result::kOk) return Fail(outPath, error.empty() ? olk::ResultName(r) : error);
  // Never silently: a build that ships such an entry would lose it.
  for (const std::string& name : stats.left_out)
    fprintf(stderr, "%swarning: %s: left out of the patch: the engine keeps this name for itself in a client folder\n",
            report::Prefix().c_str(), (newDir + "/" + name).c_str());
  // Finish and Commit come only after the build succeeded and the left-out warnings were printed.
  if (!out.Finish() || !out.Commit()) return Fail(outPath, out.Error());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // Example: 3 added and 1 changed with the rest zero gives "3 added, 0 removed, 0 moved, 1
  // changed, 0 unchanged files; 0 folders added, 0 removed".
  const std::string counts =
      std::to_string(stats.files_added) + " added, " + std::to_string(stats.files_removed) + " removed, " +
      std::to_string(stats.files_moved) + " moved, " + std::to_string(stats.files_changed) + " changed, " +
      std::to_string(stats.files_unchanged) + " unchanged files; " + std::to_string(stats.folders_added) +
      " folders added, " + std::to_string(stats.folders_removed) + " removed";
  progress.Note(counts);
  progress.Note("old " + HumanBytes(stats.old_bytes) + ", new " + HumanBytes(stats.new_bytes) + ", patch " +
                HumanBytes(stats.patch_bytes));
  // The block-matched and near-identical counts are shown only in verbose mode and are absent from
  // the JSON fields.
  if (report::Verbose())
    progress.Note(std::to_string(stats.files_block_matched) + " files matched block by block, " +
                  std::to_string(stats.files_near_identical) + " diffed as near-identical");
  // The same counts line is the success message, and the fields below repeat the figures for JSON
  // output.
  report::Success(outPath, counts);
  report::Fields()["output"] = outPath;
  report::Fields()["files"] = {{"added", stats.files_added},
                               {"removed", stats.files_removed},
                               {"moved", stats.files_moved},
                               {"changed", stats.files_changed},
                               {"unchanged", stats.files_unchanged}};
  report::Fields()["folders"] = {{"added", stats.folders_added}, {"removed", stats.folders_removed}};
  report::Fields()["bytes"] = {{"old", stats.old_bytes}, {"new", stats.new_bytes}, {"patch", stats.patch_bytes}};
  report::Fields()["seconds"] = seconds;
  // Success exits 0, while failures exit through Fail.
  return 0;
}
