// olkpack info: what a patch data file holds.
#include <stdio.h>

#include <memory>
#include <string>

#include "command_line.h"
#include "engine_commands.h"
#include "diagnostics.h"
#include "patch_input.h"
#include "report.h"
#include "olkeng/engine.h"
#include "system/host_system.h"

namespace {

// Gives the label of each entry kind in the listing and the JSON, and "?" for a value outside the
// five handled.
const char* KindName(olk::EntryKind k) {
  switch (k) {
    case olk::EntryKind::kAddFolder: return "add-folder";
    case olk::EntryKind::kRemoveFolder: return "remove-folder";
    case olk::EntryKind::kAddFile: return "add";
    case olk::EntryKind::kRemoveFile: return "remove";
    case olk::EntryKind::kChangeFile: return "change";
  }
  return "?";
}

// Fills the coding column: "-" for kNone, and "?" for a value the switch does not handle.
const char* EncodingName(olk::Encoding e) {
  switch (e) {
    case olk::Encoding::kNone: return "-";
    case olk::Encoding::kStored: return "stored";
    case olk::Encoding::kZstd: return "zstd";
    case olk::Encoding::kLzma2: return "lzma2";
    case olk::Encoding::kDelta: return "delta";
    case olk::Encoding::kCopy: return "copy";
    case olk::Encoding::kExecutableDelta: return "x86 delta";
    case olk::Encoding::kWindowedLz: return "windowed lz";
  }
  return "?";
}

// Only change and remove entries have an old file whose size is shown; HasNew below holds for
// change and add, the entries that have a new size, coding and payload.
bool HasOld(const olk::PatchEntry& e) {
  return e.kind == olk::EntryKind::kChangeFile || e.kind == olk::EntryKind::kRemoveFile;
}
bool HasNew(const olk::PatchEntry& e) {
  return e.kind == olk::EntryKind::kChangeFile || e.kind == olk::EntryKind::kAddFile;
}

}  // namespace

int RunInfo(int argc, char** argv) {
  CommandLine cli("info");
  std::string path;
  cli.app().add_option("PATCH", path, "the patch data, or an installer that carries it")->required();
  if (int status = cli.Parse(argc, argv); status >= 0) return status;

  // Records the engine's result code and name in the report, prints the error line, and returns
  // that code, so the exit status is the engine's result number.
  auto refuse = [&](olk::Result r, const std::string& why) {
    report::SetResult(olk::ResultCode(r), olk::ResultName(r));
    Fail(path, why);
    return olk::ResultCode(r);
  };
  PatchInput patch;
  std::string cause;
  // Takes the patch data itself or an installer that carries it; patch.member, when not empty,
  // names the installer member the patch was read from.
  olk::Result opened = OpenPatchInput(path, &patch, &cause);
  if (opened != olk::Result::kOk) return refuse(opened, cause);
  olk::PatchInfo info;
  olk::Result r = olk::ReadPatch(*patch.file, &info);
  // The cause names the result and its number, as "NAME (7)", and adds the member when the patch
  // came from an installer.
  if (r != olk::Result::kOk)
    return refuse(r, std::string(olk::ResultName(r)) + " (" + std::to_string(olk::ResultCode(r)) + ")" +
                         (patch.member.empty() ? "" : " in its member " + patch.member));
  report::SetResult(0, olk::ResultName(olk::Result::kOk));
  report::Success(path, "format version " + std::to_string(info.version) + ", " + std::to_string(info.entries.size()) +
                            " entries");
  if (!patch.member.empty()) report::Fields()["member"] = patch.member;

  // With JSON output the entries go into the report's fields, and nothing is printed here.
  if (report::Json()) {
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const olk::PatchEntry& e : info.entries) {
      nlohmann::ordered_json entry = {{"kind", KindName(e.kind)}, {"path", e.path}};
      // An old size is also given for an entry with a source, whatever its kind.
      if (HasOld(e) || !e.source.empty()) entry["old_size"] = e.old_size;
      if (!e.source.empty()) entry["source"] = e.source;
      if (HasNew(e)) {
        entry["new_size"] = e.new_size;
        entry["coding"] = EncodingName(e.encoding);
        entry["payload"] = e.payload_size;
      }
      entries.push_back(entry);
    }
    report::Fields()["format_version"] = info.version;
    report::Fields()["bytes"] = {{"patch", info.total_size}};
    report::Fields()["entries"] = entries;
    return 0;
  }
  if (!patch.member.empty()) printf("member %s of the installer\n", patch.member.c_str());
  printf("format version %u, %llu bytes, %zu entries\n", info.version,
         static_cast<unsigned long long>(info.total_size), info.entries.size());
  printf("%-13s %-6s %12s %12s %12s  %s\n", "kind", "coding", "old size", "new size", "payload", "path");
  for (const olk::PatchEntry& e : info.entries) {
    // Each column reads "-" unless the entry has that value; 24 bytes hold the 20 digits of any
    // 64-bit number and the NUL.
    char old_size[24] = "-", new_size[24] = "-", payload[24] = "-";
    if (HasOld(e) || !e.source.empty()) snprintf(old_size, sizeof old_size, "%llu", static_cast<unsigned long long>(e.old_size));
    if (HasNew(e)) {
      snprintf(new_size, sizeof new_size, "%llu", static_cast<unsigned long long>(e.new_size));
      snprintf(payload, sizeof payload, "%llu", static_cast<unsigned long long>(e.payload_size));
    }
    // A source, when present, follows the path after an arrow.
    printf("%-13s %-6s %12s %12s %12s  %s%s%s\n", KindName(e.kind), EncodingName(e.encoding), old_size, new_size,
           payload, e.path.c_str(), e.source.empty() ? "" : "  <- ", e.source.c_str());
  }
  return 0;
}
