#include "authenticode.h"

#include <string.h>

#include <memory>
#include <vector>

#include "archive/embedded_archive.h"
#include "diagnostics.h"
#include "system/host_system.h"
#include "system/scratch_space.h"
#include "system/signer_advice.h"

namespace {

enum class Signer { kUnknown, kOsslsigncode, kSigntool };

// Which signer `name` is: by its file name, so that a path to either works
// ("C:\Program Files (x86)\Windows Kits\10\bin\x64\signtool.exe").
Signer KindOf(const std::string& name) {
  size_t start = name.find_last_of("/\\");
  std::string base = name.substr(start == std::string::npos ? 0 : start + 1);
  for (char& c : base) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (base.size() > 4 && base.compare(base.size() - 4, 4, ".exe") == 0) base.resize(base.size() - 4);
  if (base == "osslsigncode") return Signer::kOsslsigncode;
  if (base == "signtool") return Signer::kSigntool;
  return Signer::kUnknown;
}

bool Readable(const std::string& path, std::string& cause) {
  std::unique_ptr<olk::File> file;
  const olk::IoStatus s = host::OpenForReading(path, &file, &cause);
  if (s != olk::IoStatus::kOk && s != olk::IoStatus::kIsDirectory) cause = "cannot be read: " + cause;
  return s == olk::IoStatus::kOk;
}

// The first line of the password file, as osslsigncode's -readpass takes it.
bool ReadPassword(const std::string& file, std::string& password, std::string& cause) {
  if (!host::ReadWholeFile(file, &password, &cause)) {
    cause = "cannot read " + file + ": " + cause;
    return false;
  }
  const size_t end = password.find_first_of("\r\n");
  if (end != std::string::npos) password.resize(end);
  return true;
}

// Runs the signer with its standard output discarded; its standard error is
// kept for the error line.
bool RunSigner(const SigningKey& key, const std::vector<std::string>& args, std::string& cause) {
  const std::string kind = KindOf(key.signer) == Signer::kSigntool ? "signtool" : "osslsigncode";
  std::string errors, why;
  if (host::RunProgram(key.signer, args, &errors, &why)) return true;
  if (!why.empty()) {
    cause = why == "not found" ? key.signer + " was not found: " + host::HowToGetSigner(kind)
                               : "cannot run " + key.signer + ": " + why;
    return false;
  }
  // The signer's first line says what went wrong; the rest is OpenSSL's
  // error stack.
  std::string first;
  size_t start = 0;
  while (start < errors.size() && first.empty()) {
    size_t end = errors.find('\n', start);
    if (end == std::string::npos) end = errors.size();
    first = errors.substr(start, end - start);
    while (!first.empty() && (first.back() == '\r' || first.back() == ' ')) first.pop_back();
    start = end + 1;
  }
  cause = kind + " failed" + (first.empty() ? "" : ": " + first);
  return false;
}

// Signs `input` into `output`, a new file in a folder of our own.
bool SignInto(const SigningKey& key, const std::string& input, const std::string& output, std::string& cause) {
  std::vector<std::string> args;
  if (KindOf(key.signer) == Signer::kSigntool) {
    // signtool signs in place, and takes the password only on its command
    // line; it has no option for the signing time.
    std::string bytes, password;
    if (!host::ReadWholeFile(input, &bytes, &cause) || !host::WriteNewFile(output, bytes, &cause)) {
      cause = "cannot copy the program to sign: " + cause;
      return false;
    }
    args = {"sign", "/fd", "SHA256", "/f", key.certificate};
    if (!key.passwordFile.empty()) {
      if (!ReadPassword(key.passwordFile, password, cause)) return false;
      args.insert(args.end(), {"/p", password});
    }
    if (!key.timestampUrl.empty()) args.insert(args.end(), {"/tr", key.timestampUrl, "/td", "SHA256"});
    args.push_back(output);
  } else {
    args = {"sign", "-pkcs12", key.certificate};
    if (!key.passwordFile.empty()) args.insert(args.end(), {"-readpass", key.passwordFile});
    // A time stamp vouches for the time itself; without one the signature
    // claims the time chosen for it, so that signing again gives the same
    // bytes.
    if (!key.timestampUrl.empty())
      args.insert(args.end(), {"-ts", key.timestampUrl});
    else if (key.time >= 0)
      args.insert(args.end(), {"-time", std::to_string(key.time)});
    args.insert(args.end(), {"-in", input, "-out", output});
  }
  return RunSigner(key, args, cause);
}

// Same directory offset, names and sizes, found at the same data offset.
bool SameArchive(const std::string& before, const std::string& after, std::string& cause) {
  EmbeddedArchive original(before.c_str());
  if (!original.Open()) return true;  // nothing to keep
  EmbeddedArchive signedFile(after.c_str());
  if (!signedFile.Open()) {
    cause = "the signed file's archive cannot be read: " + DescribeOpenFailure(signedFile, after);
    return false;
  }
  bool same = original.DirectoryOffset() == signedFile.DirectoryOffset() &&
              original.DataStart() == signedFile.DataStart() &&
              original.EntryCount() == signedFile.EntryCount();
  for (uint32_t i = 0; same && i < original.EntryCount(); ++i)
    same = original.Entry(i).size == signedFile.Entry(i).size &&
           strcmp(original.Entry(i).name, signedFile.Entry(i).name) == 0;
  if (!same) cause = "the signed file's archive reads back differently";
  return same;
}

}  // namespace

bool CheckSigningKey(const SigningKey& key, std::string& file, std::string& cause) {
  file = "--signer " + key.signer;
  if (KindOf(key.signer) == Signer::kUnknown) {
    cause = "not a signer olkpack knows: name osslsigncode or signtool, or the path of one of them";
    return false;
  }
  file = key.certificate;
  if (!Readable(key.certificate, cause)) return false;
  file = key.passwordFile;
  if (!key.passwordFile.empty() && !Readable(key.passwordFile, cause)) return false;
  file = key.timestampUrl;
  if (!key.timestampUrl.empty() && key.timestampUrl.rfind("http://", 0) != 0 &&
      key.timestampUrl.rfind("https://", 0) != 0) {
    cause = "not an http:// or https:// URL of a time-stamp server";
    return false;
  }
  return true;
}

bool TrySigning(const SigningKey& key, const std::string& program, const std::string& scratchFolder,
                std::string& cause) {
  ScratchFolder trial;
  std::string why;
  if (!trial.Make(scratchFolder, "trial-", &why)) {
    cause = "cannot make a scratch folder: " + why;
    return false;
  }
  return SignInto(key, program, host::JoinPath(trial.path(), "signed.exe"), cause);
}

bool SignProgram(const SigningKey& key, const std::string& input, const std::string& target,
                 std::string& cause) {
  if (!Readable(input, cause)) return false;
  // The signer refuses to overwrite, so it writes into a folder of our own
  // on the target's volume, from which the result is renamed into place.
  ScratchFolder scratch;
  std::string why;
  if (!scratch.Make(host::FolderOf(target), ".olkpack-sign-", &why)) {
    cause = "cannot make a scratch folder beside the output: " + why;
    return false;
  }
  const std::string signedPath = host::JoinPath(scratch.path(), "signed.exe");
  if (!SignInto(key, input, signedPath, cause)) return false;
  if (!SameArchive(input, signedPath, cause)) return false;
  // The signed file keeps the permissions of the input.
  if (!host::RenameOver(signedPath, target, input, &why)) {
    cause = "cannot replace the output file: " + why;
    return false;
  }
  return true;
}
