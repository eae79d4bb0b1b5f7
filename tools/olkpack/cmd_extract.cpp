// olkpack extract FILE.exe NAME -o OUT: one member to a file, looked up as
// the installer looks it up (first match, ASCII case ignored).
#include <string.h>

#include <string>

#include "archive/embedded_archive.h"
#include "command_line.h"
#include "commands.h"
#include "diagnostics.h"
#include "output_target.h"
#include "report.h"
#include "system/standard_output.h"
#include "system/atomic_output.h"

// Returns 0 once the member's bytes are written, or else the status of Fail; the output is checked
// before the archive is opened, so a refused OUT costs no reading.
int RunExtract(int argc, char** argv) {
  CommandLine cli("extract");
  std::string path, name, output;
  cli.app().add_option("INSTALLER", path, "the installer")->required();
  cli.app().add_option("NAME", name, "the member, found as the installer finds it (ASCII case ignored)")
      ->required();
  bool force = false;
  cli.app().add_option("-o,--output", output, "the file to write; - for standard output")->required()->type_name("OUT");
  cli.app().add_flag("-f,--force", force, "replace OUT if it exists");
  if (int status = cli.Parse(argc, argv); status >= 0) return status;

  std::string cause;
  OutputRule rule;
  rule.force = force;
  rule.standardOutput = true;
  rule.inputs = {path};
  if (!CheckOutput(output, rule, &cause)) return Fail(output, cause);

  EmbeddedArchive archive(path.c_str());
  if (!archive.Open()) return Fail(path, DescribeOpenFailure(archive, path));
  uint32_t size = 0;
  const void* member = archive.MapMember(name.c_str(), size);
  // MapMember found nothing, so a scan of the directory with the same ASCII-case-blind comparison
  // tells a member that exists but cannot be mapped from a name that is absent.
  if (!member) {
    for (uint32_t i = 0; i < archive.EntryCount(); ++i)
      if (strcasecmp(archive.Entry(i).name, name.c_str()) == 0)
        return Fail(path, "cannot map member \"" + name + "\"");
    return Fail(path, "no member named \"" + name + "\"");
  }

  if (IsStandardOutput(output)) {
    const bool written = host::WriteStandardOutput(member, size, &cause);
    // The member is unmapped whether or not the write succeeded, before the status is returned.
    archive.UnmapMember(member);
    return written ? 0 : Fail(output, cause);
  }
  AtomicOutput out(output, force);
  // Each step runs only if the one before it succeeded, and Commit comes last, so OUT is replaced
  // only after all bytes are written and finished.
  bool written = out.Create() && out.Write(member, size) && out.Finish() && out.Commit();
  archive.UnmapMember(member);
  if (!written) return Fail(output, out.Error());
  report::Success(output, "member " + name + " written");
  report::Fields()["output"] = output;
  report::Fields()["bytes"]["output"] = size;
  return 0;
}
