// olkpack diff: patch data from two folder trees.
#include <stdio.h>

#include <chrono>
#include <memory>
#include <string>

#include "command_line.h"
#include "diagnostics.h"
#include "engine_commands.h"
#include "json_report.h"
#include "memory_limit.h"
#include "olkeng/build.h"
#include "olkeng/engine.h"
#include "progress.h"
#include "system/atomic_output.h"
#include "tree_options.h"

namespace {

// The engine writes through its File interface; this one feeds the
// all-or-nothing output file.
class AtomicFile : public olk::File {
 public:
  explicit AtomicFile(AtomicOutput* out) : out_(out) {}
  olk::IoStatus ReadAt(uint64_t, void*, size_t, size_t* got) override {
    *got = 0;
    return olk::IoStatus::kIoError;
  }
  olk::IoStatus Write(const void* buf, size_t n) override {
    if (!out_->Write(buf, n)) return olk::IoStatus::kIoError;
    size_ += n;
    return olk::IoStatus::kOk;
  }
  olk::IoStatus Flush() override { return olk::IoStatus::kOk; }
  olk::IoStatus Close() override { return olk::IoStatus::kOk; }
  uint64_t Size() const override { return size_; }

 private:
  AtomicOutput* out_;
  uint64_t size_ = 0;
};

// With --json a failure is an object too, besides the error line.
int Failed(bool json, const std::string& file, const std::string& cause) {
  if (json) PrintJson({{"command", "diff"}, {"result", 1}, {"error", file + ": " + cause}});
  return Fail(file, cause);
}

// ", 2 large files matched block by block"; nothing for none.
std::string Counted(uint64_t n, const char* what, const char* how) {
  if (n == 0) return "";
  return ", " + std::to_string(n) + " " + what + (n == 1 ? " " : "s ") + how;
}

}  // namespace

int RunDiff(int argc, char** argv) {
  CommandLine cli("diff");
  std::string oldDir, newDir, outPath;
  unsigned threads = 0;
  bool quiet = false, json = false;
  TreeChoice choice;
  cli.app().add_option("OLD_DIR", oldDir, "the build the players have")->required();
  cli.app().add_option("NEW_DIR", newDir, "the build to patch them to")->required();
  cli.app().add_option("-o,--output", outPath, "the patch data to write")->required()->type_name("OUT.pat");
  cli.app().add_option("--threads", threads, "threads to encode with (default: one per core)")
      ->check(CLI::Range(1u, 1024u));
  unsigned format_version = 0;
  cli.app()
      .add_option("--format-version", format_version,
                   "patch data format to write (default: the latest; 2 for installers that read no later)")
      ->check(CLI::Range(1u, 65535u));
  std::string memory;
  cli.app().add_option("--memory", memory,
                       "hold at most this much (512M, 2G): fewer threads, or large files matched block by block")
      ->type_name("LIMIT");
  choice.Add(cli.app());
  cli.app().add_flag("--quiet", quiet, "no progress and no summary on stderr");
  cli.app().add_flag("--json", json, "one JSON object with counts, sizes and timing on stdout");
  if (int status = cli.Parse(argc, argv); status >= 0) return status;
  uint64_t memoryLimit = 0;
  if (!memory.empty() && !ParseMemoryLimit(memory, &memoryLimit))
    return cli.Mistake("--memory " + memory + ": not a size (like 512M or 2G)");

  const auto start = std::chrono::steady_clock::now();
  olk::BuildOptions options;
  options.threads = threads;
  options.format_version = static_cast<uint16_t>(format_version);
  std::string file, cause;
  if (!choice.Apply(options, file, cause)) return Failed(json, file, cause);
  std::unique_ptr<olk::FileSystem> oldTree = choice.OpenTree(oldDir);
  std::unique_ptr<olk::FileSystem> newTree = choice.OpenTree(newDir);
  olk::EntryInfo info;
  if (oldTree->Stat("", &info) != olk::IoStatus::kOk || info.type != olk::EntryType::kDirectory)
    return Failed(json, oldDir, "not a folder");
  if (newTree->Stat("", &info) != olk::IoStatus::kOk || info.type != olk::EntryType::kDirectory)
    return Failed(json, newDir, "not a folder");

  AtomicOutput out(outPath);
  if (!out.Create()) return Failed(json, outPath, out.Error());
  AtomicFile patch(&out);

  ProgressDisplay progress("diff", ChooseProgressForm(quiet));
  progress.Stage("comparing " + oldDir + " and " + newDir);
  bool encoding = false;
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
  options.memory_plan = [&](const olk::MemoryPlan& plan) {
    planned = true;
    progress.Note("--memory " + memory + ": " + std::to_string(plan.threads) +
                  (plan.threads == 1 ? " thread" : " threads") +
                  Counted(plan.files_block_matched, "large file", "matched block by block") +
                  Counted(plan.files_sent_whole, "added file", "sent whole") +
                  ", about " + HumanBytes(plan.estimate) + " at most");
  };
  olk::BuildStats stats;
  std::string error;
  olk::Result r = olk::BuildPatch(*oldTree, *newTree, patch, options, &stats, &error);
  progress.Clear();
  if (r == olk::Result::kNoMemory && memoryLimit && !planned) return Failed(json, "--memory " + memory, error);
  if (r != olk::Result::kOk) return Failed(json, outPath, error.empty() ? olk::ResultName(r) : error);
  // Never silently: a build that ships such an entry would lose it.
  for (const std::string& name : stats.left_out)
    fprintf(stderr, "olkpack: warning: %s: left out of the patch: the engine keeps this name for itself in a client folder\n",
            (newDir + "/" + name).c_str());
  if (!out.Finish() || !out.Commit()) return Failed(json, outPath, out.Error());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  progress.Note(std::to_string(stats.files_added) + " added, " + std::to_string(stats.files_removed) +
                " removed, " + std::to_string(stats.files_changed) + " changed, " +
                std::to_string(stats.files_unchanged) + " unchanged files; " + std::to_string(stats.folders_added) +
                " folders added, " + std::to_string(stats.folders_removed) + " removed");
  progress.Note("old " + HumanBytes(stats.old_bytes) + ", new " + HumanBytes(stats.new_bytes) + ", patch " +
                HumanBytes(stats.patch_bytes));
  if (json) {
    nlohmann::json report = {
        {"command", "diff"},
        {"result", 0},
        {"output", outPath},
        {"files",
         {{"added", stats.files_added},
          {"removed", stats.files_removed},
          {"changed", stats.files_changed},
          {"unchanged", stats.files_unchanged}}},
        {"folders", {{"added", stats.folders_added}, {"removed", stats.folders_removed}}},
        {"bytes", {{"old", stats.old_bytes}, {"new", stats.new_bytes}, {"patch", stats.patch_bytes}}},
        {"seconds", seconds},
    };
    if (!PrintJson(report)) return Fail(outPath, "cannot write the report");
  }
  return 0;
}
