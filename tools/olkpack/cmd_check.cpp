// olkpack check: would this patch apply to this folder? The engine's
// pre-flight alone, read-only, for support staff looking at a player's
// folder.
#include <stdio.h>

#include <memory>
#include <string>

#include "command_line.h"
#include "engine_commands.h"
#include "patch_input.h"
#include "report.h"
#include "olkeng/engine.h"
#include "system/host_system.h"

namespace {

// The callback has no context argument; the engine's own lines are
// repeated only on request.
const char* Notify(uint32_t id, const void* param) {
  // Error notices are never echoed, even in verbose mode; info, warning and detail lines go to
  // stderr behind the report prefix only when verbose output is on.
  if (report::Verbose() && (id == olk::kNotifyInfo || id == olk::kNotifyWarning || id == olk::kNotifyDetail))
    fprintf(stderr, "%s%s\n", report::Prefix().c_str(), static_cast<const char*>(param));
  return "";
}

}  // namespace

// Runs only the engine's pre-flight and returns its result code as the exit status, so a script
// sees the number an apply would stop with; a parse status of zero or more ends the command early
// with that status.
int RunCheck(int argc, char** argv) {
  CommandLine cli("check");
  std::string dir, patchPath;
  cli.app().add_option("DIR", dir, "the client folder to check")->required();
  cli.app().add_option("PATCH", patchPath, "the patch data, or an installer that carries it")->required();
  if (int status = cli.Parse(argc, argv); status >= 0) return status;

  olk::CheckReport report;
  PatchInput patch;
  std::string cause;
  // A patch that cannot be opened becomes the report's result and its only finding, so the output
  // below takes one shape whether the failure came from opening or from the engine.
  report.result = OpenPatchInput(patchPath, &patch, &cause);
  if (report.result != olk::Result::kOk) {
    report.findings.push_back({report.result, patchPath, patchPath + ": " + cause});
  } else {
    std::unique_ptr<olk::FileSystem> fs = olk::NewNativeFileSystem(host::NativePath(dir));
    olk::CheckPatch(*fs, *patch.file, Notify, &report);
    // An engine failure without findings still gets one, named by the result alone, because the
    // failure branch below reads findings.front() and needs at least one entry.
    if (report.result != olk::Result::kOk && report.findings.empty())
      report.findings.push_back({report.result, "", olk::ResultName(report.result)});
  }

  report::SetResult(olk::ResultCode(report.result), olk::ResultName(report.result));
  std::string summary;
  // up_to_date is tested first, so it wins over both other summaries.
  if (report.up_to_date)
    summary = "nothing to do, every file is already up to date";
  else if (report.result == olk::Result::kOk)
    summary = "the patch applies (" + std::to_string(report.files_to_write) + " files to write, " +
              std::to_string(report.files_to_remove) + " to remove)";
  else
    summary = "the patch would stop with " + std::to_string(olk::ResultCode(report.result)) + " (" +
              olk::ResultName(report.result) + ")";
  if (report.result == olk::Result::kOk) {
    report::Success(dir, summary);
  } else {
    // The first finding is where the apply would stop.
    const olk::CheckFinding& first = report.findings.front();
    report::Failure(first.path.empty() ? dir : first.path, first.text);
  }
  // In JSON mode the findings and counts go into the report's fields and nothing is printed here.
  if (report::Json()) {
    nlohmann::ordered_json findings = nlohmann::ordered_json::array();
    for (const olk::CheckFinding& f : report.findings)
      findings.push_back({{"path", f.path},
                          {"result", olk::ResultCode(f.result)},
                          {"result_name", olk::ResultName(f.result)},
                          {"text", f.text}});
    report::Fields()["up_to_date"] = report.up_to_date;
    report::Fields()["interrupted_run"] = report.interrupted_run;
    report::Fields()["files"] = {{"to_write", report.files_to_write}, {"to_remove", report.files_to_remove}};
    report::Fields()["findings"] = findings;
  } else {
    if (report.interrupted_run)
      printf("note: an interrupted patch run left .olkpatch behind; an apply resolves it first, and this check "
             "shows the folder as it would be then\n");
    // Each code is left-aligned in three columns and then a space, so a code of 12 prints as "12
    // " before its text.
    for (const olk::CheckFinding& f : report.findings)
      printf("%-3d %s\n", olk::ResultCode(f.result), f.text.c_str());
    printf("%s%s\n", report.result == olk::Result::kOk ? "ok: " : "", summary.c_str());
  }
  // The exit status is the result code in both output forms.
  return olk::ResultCode(report.result);
}
