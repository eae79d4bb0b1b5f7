// The olkpack program run as a user runs it, in a fresh temporary folder:
// exit status, stdout, stderr and the files it leaves behind.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "archive_image.h"
#include "host_world.h"

namespace olkpack_test {

namespace fs = std::filesystem;

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string Quote(const std::string& arg) {
  std::string q = "'";
  for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline std::string Bytes(size_t length, unsigned seed) { return archive_image::Pattern(length, seed); }

class OlkpackTest : public HostWorld {
 protected:
  void SetUp() override {
    HostWorld::SetUp();
    fs::create_directory(root() / "logs");
  }

  Result Run(const std::vector<std::string>& args) { return RunProgram(OLKPACK_PATH, args); }

  // old/ and new/ with `files` files of `size` bytes, each changed at its
  // end, and new/added.txt.
  void WriteChangedBuilds(int files, size_t size) {
    for (int i = 0; i < files; ++i) {
      WriteFile("old/f" + std::to_string(i) + ".bin", Bytes(size, i));
      WriteFile("new/f" + std::to_string(i) + ".bin", Bytes(size, i) + "changed");
    }
    WriteFile("new/added.txt", "hello");
  }

  // Any program, its output kept as Run() keeps olkpack's.
  Result RunProgram(const std::string& program, const std::vector<std::string>& args) {
    std::string command = Quote(program);
    for (const std::string& a : args) command += " " + Quote(a);
    command += " </dev/null >logs/out.txt 2>logs/err.txt";
    int raw = std::system(command.c_str());
    Result r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = ReadFile("logs/out.txt");
    r.err = ReadFile("logs/err.txt");
    return r;
  }

  // A throwaway code-signing key: FOLDER/key.pem, FOLDER/cert.pem (to
  // verify with) and FOLDER/cert.pfx, whose password is the first line of
  // FOLDER/password.txt.
  void MakeSigningKey(const std::string& folder) {
    fs::create_directories(root() / folder);
    WriteFile(folder + "/password.txt", "correct horse\n");
    Result cert = RunProgram("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                         folder + "/key.pem", "-out", folder + "/cert.pem", "-days", "2", "-subj",
                                         "/CN=olkpack test signer"});
    ASSERT_EQ(cert.status, 0) << cert.err;
    Result pfx = RunProgram("openssl", {"pkcs12", "-export", "-out", folder + "/cert.pfx", "-inkey",
                                        folder + "/key.pem", "-in", folder + "/cert.pem", "-passout",
                                        "file:" + folder + "/password.txt"});
    ASSERT_EQ(pfx.status, 0) << pfx.err;
  }

  // The three members of a shipped installer (the patch data kept small).
  void WriteMembers() {
    WriteFile("versionInfoFile.txt", "3550\r\n3551\r\n");
    WriteFile("patcheng.dll", "MZ" + Bytes(202240 - 2, 1));
    WriteFile("OLK.2.06.3550-2.06.3551.pat", Bytes(100000, 2));
  }
  Result Pack(const std::string& stub, const std::string& out) {
    return Run({"pack", "-f", "--stub", stub, "-o", out, "versionInfoFile.txt", "patcheng.dll",
                "OLK.2.06.3550-2.06.3551.pat"});
  }

  std::set<std::string> Files() {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root()))
      if (e.is_regular_file() && e.path().parent_path() != root() / "logs")
        names.insert(fs::relative(e.path(), root()).string());
    return names;
  }
};

}  // namespace olkpack_test
