// olkpack apply: the engine applied natively, with its progress on stderr.
#include <stdio.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "command_line.h"
#include "engine_commands.h"
#include "diagnostics.h"
#include "patch_input.h"
#include "report.h"
#include "olkeng/engine.h"
#include "progress.h"
#include "system/host_system.h"

namespace {

// The callback has no context argument (its shape is fixed by the DLL's
// contract), so the run's state lives here; one apply runs per process.
struct ApplyRun {
  ProgressDisplay* display = nullptr;
  bool quiet = false;
  std::map<std::string, uint64_t> fileSizes;  // new size of each file the patch writes
  uint64_t filesTotal = 0, bytesTotal = 0;
  uint64_t filesDone = 0, bytesDone = 0;
  uint64_t itemBytes = 0;  // of the item under way
  uint64_t checkBytes = 0;  // of the old files the check reads
  bool writing = false;    // past the check of the installed files
  bool inItem = false;
  std::string firstError;  // the engine's own words for a refusal
} g_run;

void ShowItem(uint32_t value) {
  const uint64_t part = g_run.itemBytes * (value & 0xFFFF) / olk::kProgressWhole;
  if (g_run.writing)
    g_run.display->Update(g_run.filesDone, g_run.filesTotal, g_run.bytesDone + part, g_run.bytesTotal);
  else
    g_run.display->Update(0, 0, part, g_run.itemBytes);
}

const char* Notify(uint32_t id, const void* param) {
  switch (id) {
    case olk::kNotifyDetail:
      if (!report::Verbose()) break;
      [[fallthrough]];
    case olk::kNotifyInfo:
    case olk::kNotifyWarning:
    case olk::kNotifyError:
      // The first error is the reason in the one line a refusal ends with.
      if (id == olk::kNotifyError && g_run.firstError.empty()) g_run.firstError = static_cast<const char*>(param);
      if (g_run.quiet || (id == olk::kNotifyError && !report::Verbose())) break;
      g_run.display->Clear();
      fprintf(stderr, "%s%s%s\n", report::Prefix().c_str(),
              id == olk::kNotifyWarning ? "warning: " : id == olk::kNotifyError ? "engine: " : "",
              static_cast<const char*>(param));
      break;
    case olk::kNotifyItemStart: {
      const std::string name = static_cast<const char*>(param);
      auto it = g_run.fileSizes.find(name);
      if (it != g_run.fileSizes.end()) {
        if (!g_run.writing)
          g_run.display->Stage("writing " + std::to_string(g_run.filesTotal) + " files (" +
                               HumanBytes(g_run.bytesTotal) + ")");
        g_run.writing = true;
        g_run.itemBytes = it->second;
      } else {
        g_run.display->Stage(name);  // the check of the installed files
        g_run.itemBytes = g_run.checkBytes;
      }
      g_run.inItem = true;
      ShowItem(0);
      break;
    }
    case olk::kNotifyItemProgress:
      if (g_run.inItem) ShowItem(*static_cast<const uint32_t*>(param));
      break;
    case olk::kNotifyItemEnd:
      // The item's bytes move into the done count: shown once, not twice.
      if (g_run.writing) {
        ++g_run.filesDone;
        g_run.bytesDone += g_run.itemBytes;
        g_run.itemBytes = 0;
      }
      ShowItem(olk::kProgressWhole);
      g_run.inItem = false;
      break;
    default:
      break;
  }
  return "";
}

}  // namespace

int RunApply(int argc, char** argv) {
  CommandLine cli("apply");
  std::string dir, patchPath;
  bool noSync = false;
  cli.app().add_option("DIR", dir, "the client folder to patch")->required();
  cli.app().add_option("PATCH", patchPath, "the patch data, or an installer that carries it")->required();
  cli.app().add_flag("--no-sync", noSync,
                     "skip flushing the new files to disk before the commit (scratch folders and "
                     "measurements only; the installer always flushes)");
  if (int status = cli.Parse(argc, argv); status >= 0) return status;

  const auto start = std::chrono::steady_clock::now();
  ProgressDisplay display("apply", ChooseProgressForm(report::Quiet()));
  g_run.display = &display;
  g_run.quiet = report::Quiet();
  // On a refusal the engine leaves the folder as it was: what was staged
  // is reported as rolled back, and nothing as written.
  auto finish = [&](olk::Result r, const std::string& path, const std::string& error) {
    display.Clear();
    const bool ok = r == olk::Result::kOk;
    report::SetResult(olk::ResultCode(r), olk::ResultName(r));
    report::Fields()["files"] = {{"to_write", g_run.filesTotal},
                                 {"written", ok ? g_run.filesDone : 0},
                                 {"rolled_back", ok ? 0 : g_run.filesDone}};
    report::Fields()["bytes"] = {{"to_write", g_run.bytesTotal},
                                 {"written", ok ? g_run.bytesDone : 0},
                                 {"rolled_back", ok ? 0 : g_run.bytesDone}};
    report::Fields()["seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) Fail(path, error);
    return olk::ResultCode(r);
  };

  PatchInput patch;
  std::string cause;
  olk::Result opened = OpenPatchInput(patchPath, &patch, &cause);
  if (opened != olk::Result::kOk) return finish(opened, patchPath, cause);
  std::unique_ptr<olk::FileSystem> fs = olk::NewNativeFileSystem(host::NativePath(dir));
  olk::ApplyOptions options;
  options.callback = Notify;
  options.durable = !noSync;
  // The sizes of the files to write, for the progress in bytes, from the
  // manifest the engine has just checked.
  options.on_manifest = [](const olk::PatchInfo& info) {
    for (const olk::PatchEntry& e : info.entries) {
      // The check reads every old file the patch changes, removes or copies.
      if (e.kind == olk::EntryKind::kChangeFile || e.kind == olk::EntryKind::kRemoveFile || !e.source.empty())
        g_run.checkBytes += e.old_size;
      if (e.kind != olk::EntryKind::kAddFile && e.kind != olk::EntryKind::kChangeFile) continue;
      g_run.fileSizes[e.path] = e.new_size;
      ++g_run.filesTotal;
      g_run.bytesTotal += e.new_size;
    }
  };
  display.Stage("reading " + patchPath + (patch.member.empty() ? "" : " (" + patch.member + ")"));
  olk::Result r = olk::ApplyPatch(*fs, *patch.file, options);
  if (r != olk::Result::kOk) {
    std::string why = "not applied: " + (g_run.firstError.empty() ? "" : g_run.firstError + ": ") +
                      olk::ResultName(r) + " (" + std::to_string(olk::ResultCode(r)) + "); the folder is as it was";
    if (g_run.filesDone) why += ", " + std::to_string(g_run.filesDone) + " staged files rolled back";
    return finish(r, dir, why);
  }
  const std::string done =
      "done: " + std::to_string(g_run.filesDone) + " files written (" + HumanBytes(g_run.bytesDone) + ")";
  display.Note(done);
  report::Success(dir, done.substr(6));
  return finish(r, dir, "");
}
