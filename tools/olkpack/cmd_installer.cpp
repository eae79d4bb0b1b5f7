// olkpack installer --from 3550 --to 3551 OLD_DIR NEW_DIR -o OUT.exe
//                   [--stub STUB.exe] [--engine patcheng.dll] [--threads N]
//                   [tree options] [--cert CERT.pfx ...]
//
// One command from two client builds to a ready installer: the patch data
// (as `diff` makes it), the version-info member and the engine, packed onto
// the stub (as `pack` does), then listed to check it. The stub and the
// engine default to the ones beside this tool, or else to those of the
// Windows build beside its build (build/win32). With --sign the installer
// is signed before it appears at the output; the signer and the key are
// tried on the stub before the diff, so that a wrong password or a missing
// signer is reported at once. Without a time stamp the signature claims
// SOURCE_DATE_EPOCH or else the new build's newest file's time
// (signing_time.h): the same builds give the same signed installer.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "authenticode.h"
#include "command_line.h"
#include "commands.h"
#include "diagnostics.h"
#include "engine_commands.h"
#include "memory_limit.h"
#include "output_target.h"
#include "progress.h"
#include "report.h"
#include "signing_time.h"
#include "system/host_system.h"
#include "system/scratch_space.h"
#include "tree_options.h"

namespace {

// A build number as the installer reads it: decimal digits, an optional sign.
bool IsBuildNumber(const std::string& text) {
  if (text.empty() || text.size() > 10) return false;
  size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// Whether the file at `path` is a Windows program or library for i686, as
// players' installers are (its PE header's machine field).
bool IsI686Program(const std::string& path) {
  std::unique_ptr<olk::File> file;
  std::string cause;
  if (host::OpenForReading(path, &file, &cause) != olk::IoStatus::kOk) return false;
  unsigned char head[64 + 6] = {};
  size_t got = 0;
  if (file->ReadAt(0, head, 64, &got) != olk::IoStatus::kOk || got != 64 || head[0] != 'M' || head[1] != 'Z')
    return false;
  const uint32_t pe = head[60] | head[61] << 8 | head[62] << 16 | static_cast<uint32_t>(head[63]) << 24;
  if (file->ReadAt(pe, head + 64, 6, &got) != olk::IoStatus::kOk || got != 6) return false;
  return head[64] == 'P' && head[65] == 'E' && head[66] == 0 && head[67] == 0 && head[68] == 0x4C && head[69] == 0x01;
}

// NAME in this tool's own folder (as olkpack.exe is shipped), or else
// build/win32/NAME beside build/native/olkpack (or build/win64/olkpack.exe);
// the i686 one of the two where both exist, so that the 64-bit twin built
// beside build/win64/olkpack.exe for the tests is never packed by default.
std::string BesideTool(const char* name) {
  const std::string self = host::OwnProgramPath();
  if (self.empty()) return name;
  const std::string folder = host::FolderOf(self);
  const std::string own = host::JoinPath(folder, name);
  const std::string build = host::JoinPath(host::JoinPath(host::FolderOf(folder), "win32"), name);
  if (IsI686Program(own)) return own;
  if (IsI686Program(build)) return build;
  std::unique_ptr<olk::File> probe;  // neither is i686: the one that is there, own first
  std::string cause;
  return host::OpenForReading(own, &probe, &cause) == olk::IoStatus::kOk ? own : build;
}

int RunWith(int (*command)(int, char**), std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return command(static_cast<int>(args.size()), argv.data());
}

}  // namespace

int RunInstaller(int argc, char** argv) {
  CommandLine cli("installer");
  std::string from, to, oldDir, newDir, output, stub, engine;
  unsigned threads = 0;
  SigningKey key;
  TreeChoice choice;
  CLI::App& app = cli.app();
  app.add_option("--from", from, "the client build the installer patches")->required()->type_name("BUILD");
  app.add_option("--to", to, "the client build it makes")->required()->type_name("BUILD");
  app.add_option("OLD_DIR", oldDir, "the build the players have")->required();
  app.add_option("NEW_DIR", newDir, "the build to patch them to")->required();
  app.add_option("-o,--output", output, "the installer to write")->required()->type_name("OUT.exe");
  app.add_option("--stub", stub, "the installer program (default: olkpatch.exe of the build beside this tool)")
      ->type_name("STUB.exe");
  app.add_option("--engine", engine, "the patch engine (default: patcheng.dll of the build beside this tool)")
      ->type_name("patcheng.dll");
  // Checked here, not by the diff it is handed to: before any work.
  app.add_option("--threads", threads, "threads to encode with (default: one per core)")
      ->check(CLI::Range(1u, 1024u))
      ->type_name("N");
  std::string memory;
  app.add_option("--memory", memory,
                 "hold at most this much (512M, 2G): fewer threads, or large files matched block by block")
      ->type_name("LIMIT");
  choice.Add(app);
  // The same spelling as olkpack sign; the first names stay for scripts.
  CLI::Option* cert = app.add_option("--cert", key.certificate, "sign the installer with the key and "
                                     "certificates of this PKCS#12 file (osslsigncode)")->type_name("CERT.pfx");
  cli.Alias(cert, "--sign", key.certificate);
  CLI::Option* password =
      app.add_option("--password-file", key.passwordFile, "the first line of FILE is the password of CERT.pfx")
          ->type_name("FILE");
  cli.Alias(password, "--sign-password-file", key.passwordFile);
  app.add_option("--timestamp-url", key.timestampUrl, "have the signature time-stamped by this RFC 3161 server")
      ->type_name("URL");
  app.add_option("--signer", key.signer, "osslsigncode (default) or signtool of the Windows SDK, by name or path")
      ->type_name("PROGRAM");
  bool force = false;
  app.add_flag("-f,--force", force, "replace OUT.exe if it exists");
  if (int status = cli.Parse(argc, argv); status >= 0) return status;
  if (key.certificate.empty() && !key.passwordFile.empty()) return cli.Mistake("--password-file needs --cert");
  if (key.certificate.empty() && !key.timestampUrl.empty()) return cli.Mistake("--timestamp-url needs --cert");
  uint64_t memoryLimit = 0;
  if (!memory.empty() && !ParseMemoryLimit(memory, &memoryLimit))
    return cli.Mistake("--memory " + memory + ": not a size (like 512M or 2G)");

  if (!IsBuildNumber(from)) return cli.Mistake("--from " + from + ": not a build number");
  if (!IsBuildNumber(to)) return cli.Mistake("--to " + to + ": not a build number");
  if (atol(from.c_str()) == atol(to.c_str()))
    return cli.Mistake("--from " + from + " --to " + to + ": the builds are equal: there is nothing to patch");
  for (const std::string& tree : {oldDir, newDir})
    if (!host::IsFolder(tree)) return Fail(tree, "not a readable folder");
  if (stub.empty()) stub = BesideTool("olkpatch.exe");
  if (engine.empty()) engine = BesideTool("patcheng.dll");
  std::string engineBytes, cause;
  for (const std::string& input : {stub, engine}) {
    std::unique_ptr<olk::File> probe;
    if (host::OpenForReading(input, &probe, &cause) != olk::IoStatus::kOk)
      return Fail(input, "cannot be read (build it, or name another with --stub/--engine)");
  }
  const bool signing = !key.certificate.empty();
  if (signing) {
    std::string file;
    if (!CheckSigningKey(key, file, cause)) return Fail(file, cause);
    if (key.timestampUrl.empty()) {
      bool fromEnvironment = false;
      if (!TimeFromEnvironment(&key.time, &fromEnvironment, cause)) return Fail("SOURCE_DATE_EPOCH", cause);
      olk::BuildOptions options;
      if (!fromEnvironment && (!choice.Apply(options, file, cause) ||
                               !NewestFileTime(choice, options, newDir, &key.time, file, cause)))
        return Fail(file, cause);
    }
  }
  OutputRule rule;
  rule.force = force;
  rule.trees = {oldDir, newDir};
  rule.inputs = {stub, engine};
  for (const std::string& input : {key.certificate, key.passwordFile})
    if (!input.empty()) rule.inputs.push_back(input);
  rule.inputs.insert(rule.inputs.end(), choice.excludeFrom.begin(), choice.excludeFrom.end());
  if (!CheckOutput(output, rule, &cause)) return Fail(output, cause);

  // Scratch space beside the output, so the members are on its volume.
  ScratchFolder scratch;
  const std::string outDir = host::FolderOf(output);
  if (!scratch.Make(outDir, ".olkpack-installer-", &cause))
    return Fail(outDir, "cannot make a scratch folder in the output's folder: " + cause);
  if (signing) {
    // The key first, then the server, so that the line names which failed.
    SigningKey unstamped = key;
    unstamped.timestampUrl.clear();
    if (!TrySigning(unstamped, stub, scratch.path(), cause)) return Fail(key.certificate, cause);
    if (!key.timestampUrl.empty() && !TrySigning(key, stub, scratch.path(), cause))
      return Fail(key.timestampUrl, cause);
  }

  ProgressDisplay progress("installer", ChooseProgressForm(report::Quiet()));
  const std::string versionInfo = host::JoinPath(scratch.path(), "versionInfoFile.txt");
  if (!host::WriteNewFile(versionInfo, from + "\r\n" + to + "\r\n", &cause))
    return Fail(versionInfo, "cannot be written: " + cause);
  const std::string engineMember = host::JoinPath(scratch.path(), "patcheng.dll");
  if (!host::ReadWholeFile(engine, &engineBytes, &cause) || !host::WriteNewFile(engineMember, engineBytes, &cause))
    return Fail(engine, "cannot be copied: " + cause);
  // The installer finds its patch data by the "OLK" in the member's name.
  const std::string patchData = host::JoinPath(scratch.path(), "OLK." + from + "-" + to + ".pat");

  progress.Stage("patch data from " + oldDir + " to " + newDir);
  progress.Clear();
  std::vector<std::string> diff = {oldDir, newDir, "-o", patchData};
  if (threads) diff.insert(diff.end(), {"--threads", std::to_string(threads)});
  if (!memory.empty()) diff.insert(diff.end(), {"--memory", memory});
  const std::vector<std::string> rules = choice.Arguments();
  diff.insert(diff.end(), rules.begin(), rules.end());
  if (int status = RunWith(RunDiff, diff)) return status;
  // A signed installer is packed in the scratch folder and appears at the
  // output only once signed.
  const std::string packed = signing ? host::JoinPath(scratch.path(), "unsigned.exe") : output;
  progress.Stage("packing onto " + stub);
  std::vector<std::string> pack = {"--stub", stub, "-o", packed, versionInfo, engineMember, patchData};
  if (force) pack.push_back("-f");
  if (int status = RunWith(RunPack, pack)) return status;
  if (signing) {
    progress.Stage("signing with " + key.certificate);
    if (!SignProgram(key, packed, output, cause)) return Fail(output, cause);
  }
  progress.Clear();
  if (int status = RunWith(RunList, {output})) return status;
  std::unique_ptr<olk::File> written;
  report::Fields()["output"] = output;
  if (host::OpenForReading(output, &written, &cause) == olk::IoStatus::kOk)
    report::Fields()["bytes"]["output"] = written->Size();
  report::Success(output, "installer from " + from + " to " + to);
  return 0;
}
