// olkpack sign PROGRAM --cert CERT.pfx [--password-file FILE]
//              [--timestamp-url URL] [--signer osslsigncode|signtool|PATH]
//              [-o OUT.exe [-f]]
// Signs an existing program with Authenticode: in place, or into OUT.exe.
// A signature already there is replaced. Without a time stamp the
// signature claims SOURCE_DATE_EPOCH, or else the program's modification
// time, so that the same program signs to the same bytes.
#include <string>

#include "authenticode.h"
#include "signing_time.h"
#include "system/file_time.h"
#include "command_line.h"
#include "commands.h"
#include "diagnostics.h"
#include "output_target.h"
#include "report.h"
#include "system/path_kind.h"

int RunSign(int argc, char** argv) {
  CommandLine cli("sign");
  std::string input, output;
  SigningKey key;
  CLI::App& app = cli.app();
  app.add_option("PROGRAM", input, "the program to sign")->required();
  app.add_option("--cert", key.certificate, "the PKCS#12 file with the key and its certificates")
      ->required()
      ->type_name("CERT.pfx");
  CLI::Option* password =
      app.add_option("--password-file", key.passwordFile, "the first line of FILE is the password of CERT.pfx")
          ->type_name("FILE");
  cli.Alias(password, "--sign-password-file", key.passwordFile);
  app.add_option("--timestamp-url", key.timestampUrl, "have the signature time-stamped by this RFC 3161 server")
      ->type_name("URL");
  app.add_option("--signer", key.signer, "osslsigncode (default) or signtool of the Windows SDK, "
                 "by name or path")->type_name("PROGRAM");
  app.add_option("-o,--output", output, "write the signed program here instead of replacing FILE.exe")
      ->type_name("OUT.exe");
  bool force = false;
  app.add_flag("-f,--force", force, "replace OUT.exe if it exists");
  if (int status = cli.Parse(argc, argv); status >= 0) return status;

  std::string file, cause;
  // Signing in place is what the command is for: FILE.exe, or -o naming
  // it under any name, is replaced without -f, as long as it is a regular
  // file (a link would be replaced by a file).
  const std::string target = output.empty() ? input : output;
  host::FileIdentity in, out;
  const bool inPlace = output.empty() || (host::IdentityOf(input, &in) && host::IdentityOf(output, &out) && in == out);
  if (inPlace) {
    const host::PathKind kind = host::KindOf(target);
    if (kind != host::PathKind::kFile && kind != host::PathKind::kMissing)
      return Fail(target, std::string("is ") + host::DescribeKind(kind) +
                              ", not a regular file: olkpack signs only regular files in place (name the output with -o)");
  } else {
    OutputRule rule;
    rule.force = force;
    rule.inputs = {key.certificate};
    if (!key.passwordFile.empty()) rule.inputs.push_back(key.passwordFile);
    if (!CheckOutput(output, rule, &cause)) return Fail(output, cause);
  }
  if (!CheckSigningKey(key, file, cause)) return Fail(file, cause);
  if (key.timestampUrl.empty()) {
    bool fromEnvironment = false;
    if (!TimeFromEnvironment(&key.time, &fromEnvironment, cause)) return Fail("SOURCE_DATE_EPOCH", cause);
    if (!fromEnvironment && !host::ModifiedAt(input, &key.time, &cause))
      return Fail(input, "cannot be read: " + cause);
  }
  if (!SignProgram(key, input, target, cause)) return Fail(input, cause);
  report::Success(target, "signed with " + key.certificate);
  report::Fields()["output"] = target;
  return 0;
}
