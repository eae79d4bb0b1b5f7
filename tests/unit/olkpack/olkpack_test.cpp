// The olkpack program as a user runs it: exit status, stdout, stderr and
// the files it leaves behind.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "olkpack_fixture.h"

using namespace olkpack_test;

namespace {

namespace fs = std::filesystem;

TEST_F(OlkpackTest, PacksTheShippedLayoutAndListsAndExtractsIt) {
  // The stub is 62976 bytes, "MZ" plus 62974, which leaves 2560 bytes before the 64 KiB boundary;
  // the padding check below expects those bytes to be zero.
  const std::string stub = "MZ" + Bytes(62976 - 2, 3);
  WriteFile("stub.exe", stub);
  WriteMembers();

  Result pack = Pack("stub.exe", "olkpatch.exe");
  ASSERT_EQ(pack.status, 0) << pack.err;
  EXPECT_EQ(pack.err, "");

  const std::string packed = ReadFile("olkpatch.exe");
  // The file's size is the last member's offset (267877) plus its size (100000) plus the 16-byte
  // trailer.
  ASSERT_EQ(packed.size(), 267877u + 100000u + 16u);
  EXPECT_EQ(packed.substr(0, stub.size()), stub);
  // The 2560 bytes from the end of the stub (62976) up to 65536 must all be NUL.
  EXPECT_EQ(packed.substr(62976, 65536 - 62976), std::string(65536 - 62976, '\0'));
  // The 12-character magic is read with its terminating NUL, so the trailer is 4 + 12 = 16 bytes.
  EXPECT_EQ(packed.substr(packed.size() - 16),
            std::string("\x00\x00\x01\x00", 4) + std::string("EmbedFs 1.0", 12));

  Result list = Run({"list", "olkpatch.exe"});
  ASSERT_EQ(list.status, 0) << list.err;
  // Each line gives index, name, size and offset. The offsets chain: 65625 + 12 = 65637, and 65637
  // + 202240 = 267877. So the three-entry directory takes 89 bytes, from 65536 to 65625.
  EXPECT_EQ(list.out,
            "directory at 65536, 3 members\n"
            "0\tversionInfoFile.txt\t12\t65625\n"
            "1\tpatcheng.dll\t202240\t65637\n"
            "2\tOLK.2.06.3550-2.06.3551.pat\t100000\t267877\n");

  fs::create_directory(root() / "out");
  // One output path serves every member, so -f is needed from the second extract on; without it
  // the run would be refused because the file already exists.
  for (const char* name : {"versionInfoFile.txt", "patcheng.dll", "OLK.2.06.3550-2.06.3551.pat"}) {
    Result extract = Run({"extract", "olkpatch.exe", name, "-o", "out/x.bin", "-f"});
    ASSERT_EQ(extract.status, 0) << extract.err;
    EXPECT_EQ(ReadFile("out/x.bin"), ReadFile(name)) << name;
  }
  // Looked up as the installer looks it up.
  Result upper = Run({"extract", "olkpatch.exe", "VERSIONINFOFILE.TXT", "-o", "v.txt"});
  // No -f is needed here, since v.txt does not exist yet; only the member lookup ignores case.
  EXPECT_EQ(upper.status, 0) << upper.err;
  EXPECT_EQ(ReadFile("v.txt"), "3550\r\n3551\r\n");
}

// The directory starts at the stub size rounded up to a multiple of 65536: 1 and 65535 round to
// 65536, 65536 stays, and 65537 goes to 131072.
TEST_F(OlkpackTest, PutsTheDirectoryOnTheNext64KiBBoundary) {
  WriteMembers();
  const struct {
    size_t stub;
    const char* header;
  } cases[] = {
      {1, "directory at 65536, 3 members\n"},
      {65535, "directory at 65536, 3 members\n"},
      {65536, "directory at 65536, 3 members\n"},  // already on a boundary
      {65537, "directory at 131072, 3 members\n"},
  };
  for (const auto& c : cases) {
    // The stub is exactly c.stub bytes; for c.stub = 1 the run of 'z' is empty and the stub is
    // just "M".
    WriteFile("stub.exe", "M" + std::string(c.stub - 1, 'z'));
    ASSERT_EQ(Pack("stub.exe", "o.exe").status, 0) << c.stub;
    Result list = Run({"list", "o.exe"});
    EXPECT_EQ(list.out.substr(0, list.out.find('\n') + 1), c.header) << c.stub;
    // Packing must leave the stub's bytes unchanged at the front, whatever padding follows.
    EXPECT_EQ(ReadFile("o.exe").substr(0, c.stub), ReadFile("stub.exe")) << c.stub;
  }
}

// One refused command line: the arguments run, the text the single stderr line must begin with,
// and a phrase it must contain.
struct BadInput {
  std::vector<std::string> args;
  std::string prefix;  // how the one error line starts
  std::string cause;   // what it must say
};

// Every failure: exit status 1, exactly one line on stderr naming the file
// and the cause, nothing on stdout, and no file written, replaced or left
// behind (good.out, an earlier good output, stays as it was).
TEST_F(OlkpackTest, RefusesBadInputWithOneLineAndNoOutput) {
  // A stub of about 1002 bytes puts the directory at 65536, which the truncated.exe edit below
  // relies on.
  WriteFile("stub.exe", "MZ" + Bytes(1000, 4));
  WriteMembers();
  ASSERT_EQ(Pack("stub.exe", "packed.exe").status, 0);
  const std::string packed = ReadFile("packed.exe");
  WriteFile("plain.exe", "MZ" + Bytes(5000, 5));
  WriteFile("tiny.exe", "MZ");
  std::string magic = packed;
  // Only the last 12 bytes, the magic, are replaced, so the size and the directory offset stay as
  // they were.
  magic.replace(magic.size() - 12, 12, std::string("EmbedFs 2.0", 12));
  WriteFile("magic.exe", magic);
  std::string truncated = packed;
  truncated[65536] = '\x04';  // four entries in a directory that holds three
  WriteFile("truncated.exe", truncated);
  // The first 70000 bytes keep the whole directory but cut the member data; the original trailer
  // still points to the directory, so only the data check can fail.
  WriteFile("cut.exe", packed.substr(0, 70000) + packed.substr(packed.size() - 16));
  // This name differs from versionInfoFile.txt only in case, and member names are looked up
  // without regard to case.
  WriteFile("sub/VERSIONINFOFILE.TXT", "1\r\n2\r\n");
  WriteFile("good.out", "an earlier good output");
  // A folder with an .exe name checks that opening the installer reports a folder rather than a
  // read error.
  fs::create_directory(root() / "folder.exe");

  const std::vector<BadInput> cases = {
      {{"list", "plain.exe"}, "olkpack list: plain.exe: ", "no installer archive"},
      {{"list", "tiny.exe"}, "olkpack list: tiny.exe: ", "shorter than the 16-byte trailer"},
      {{"list", "magic.exe"}, "olkpack list: magic.exe: ", "an installer archive of another version (\"EmbedFs 2.0\""},
      {{"list", "truncated.exe"}, "olkpack list: truncated.exe: ", "truncated directory"},
      {{"list", "cut.exe"}, "olkpack list: cut.exe: ", "member data runs past the end"},
      {{"list", "missing.exe"}, "olkpack list: missing.exe: ", "No such file or directory"},
      {{"list", "folder.exe"}, "olkpack list: folder.exe: ", "is a folder"},
      {{"extract", "packed.exe", "nothere.bin", "-o", "good.out", "-f"}, "olkpack extract: packed.exe: ",
       "no member named \"nothere.bin\""},
      {{"extract", "plain.exe", "patcheng.dll", "-o", "good.out", "-f"}, "olkpack extract: plain.exe: ",
       "no installer archive"},
      {{"extract", "packed.exe", "patcheng.dll", "-o", "nofolder/x.dll"},
       "olkpack extract: nofolder/x.dll: ", "nofolder does not exist"},
      {{"pack", "--stub", "missing.exe", "-o", "good.out", "-f", "patcheng.dll"},
       "olkpack pack: missing.exe: ", "No such file or directory"},
      {{"pack", "--stub", "stub.exe", "-o", "good.out", "-f", "patcheng.dll", "missing.pat"},
       "olkpack pack: missing.pat: ", "No such file or directory"},
      {{"pack", "--stub", "stub.exe", "-o", "good.out", "-f", "versionInfoFile.txt",
        "sub/VERSIONINFOFILE.TXT"},
       "olkpack pack: sub/VERSIONINFOFILE.TXT: ", "already taken by versionInfoFile.txt"},
      {{"pack", "--stub", "packed.exe", "-o", "good.out", "-f", "patcheng.dll"},
       "olkpack pack: packed.exe: ", "already carries an installer archive"},
      {{"pack", "--stub", "stub.exe", "-o", "nofolder/x.exe", "patcheng.dll"},
       "olkpack pack: nofolder/x.exe: ", "nofolder does not exist"},
      {{}, "olkpack: ", "no command given"},
      {{"frobnicate"}, "olkpack: ", "unknown command \"frobnicate\""},
      {{"list"}, "olkpack list: ", "usage: olkpack list INSTALLER"},
      {{"pack", "--stub", "stub.exe", "patcheng.dll"}, "olkpack pack: ", "usage: olkpack pack"},
      {{"pack", "--stub", "stub.exe", "-o", "good.out", "-f"}, "olkpack pack: ", "usage: olkpack pack"},
      {{"extract", "packed.exe", "-o", "good.out", "-f"}, "olkpack extract: ", "usage: olkpack extract"},
  };
  // Taken once, before any case runs, so a scratch or output file left by any case shows up as a
  // difference.
  const std::set<std::string> before = Files();
  for (const BadInput& c : cases) {
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    Result r = Run(c.args);
    // 2 for a mistake on the command line, 1 for a failure.
    const bool usage = c.cause.find("usage") != std::string::npos || c.cause.find("command") != std::string::npos;
    EXPECT_EQ(r.status, usage ? 2 : 1) << what;
    EXPECT_EQ(r.out, "") << what;
    // rfind with a start position of 0 only matches at the beginning, so this tests that the line
    // starts with the prefix.
    EXPECT_EQ(r.err.rfind(c.prefix, 0), 0u) << what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << what << "\n" << r.err;
    // Exactly one newline means one error line, with no extra usage text or trace.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << "\n" << r.err;
    EXPECT_EQ(Files(), before) << what;
    EXPECT_EQ(ReadFile("good.out"), "an earlier good output") << what;
  }
}

}  // namespace

namespace {

// From two client builds to an installer whose patch data turns one into
// the other; every refusal is one line and leaves no output.
TEST_F(OlkpackTest, InstallerFromTwoBuilds) {
  WriteFile("stub.exe", "MZ" + Bytes(30000, 4));
  WriteFile("engine.bin", "MZ" + Bytes(5000, 5));
  WriteFile("old/vorn.dll", "MZ" + Bytes(70000, 6));
  WriteFile("old/zorp.ini", "build=3550\r\n");
  // The new build differs from the old only by four bytes appended to vorn.dll and by the build
  // number in zorp.ini.
  WriteFile("new/vorn.dll", "MZ" + Bytes(70000, 6) + "more");
  WriteFile("new/zorp.ini", "build=3551\r\n");

  const std::vector<std::string> common = {"old", "new", "--stub", "stub.exe",
                                           "--engine", "engine.bin", "-o"};
  // Only the builds and the output change between calls; the trees, stub and engine come from
  // common.
  auto installer = [&](const std::string& from, const std::string& to, const std::string& out) {
    std::vector<std::string> args = {"installer", "--from", from, "--to", to};
    args.insert(args.end(), common.begin(), common.end());
    args.push_back(out);
    return Run(args);
  };

  Result ok = installer("3550", "3551", "olkpatch3551.exe");
  ASSERT_EQ(ok.status, 0) << ok.err;
  // 12 is the length of "3550\r\n3551\r\n", the two build numbers with CRLF endings.
  EXPECT_NE(ok.out.find("0\tversionInfoFile.txt\t12\t"), std::string::npos) << ok.out;
  // The engine file is packed as patcheng.dll, and its 5002 bytes are the "MZ" plus the 5000
  // written to engine.bin.
  EXPECT_NE(ok.out.find("1\tpatcheng.dll\t5002\t"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("2\tOLK.3550-3551.pat\t"), std::string::npos) << ok.out;
  ASSERT_EQ(Run({"extract", "olkpatch3551.exe", "OLK.3550-3551.pat", "-o", "p.pat"}).status, 0);
  fs::create_directories(root() / "client");
  // The client starts as a copy of the old build; applying the extracted patch must turn it into
  // the new build byte for byte.
  fs::copy(root() / "old", root() / "client", fs::copy_options::recursive);
  EXPECT_EQ(Run({"apply", "client", "p.pat", "--quiet", "--no-sync"}).status, 0);
  EXPECT_EQ(ReadFile("client/vorn.dll"), ReadFile("new/vorn.dll"));
  EXPECT_EQ(ReadFile("client/zorp.ini"), "build=3551\r\n");

  const std::pair<std::vector<std::string>, std::string> refusals[] = {
      {{"35a", "3551"}, "olkpack installer: --from 35a: not a build number ("},
      {{"3550", ""}, "olkpack installer: --to : not a build number ("},
      {{"3550", "3550"},
       "olkpack installer: --from 3550 --to 3550: the builds are equal: there is nothing to patch ("},
  };
  // Each refusal is a command-line mistake, exit status 2, and must come before any output file is
  // made.
  for (const auto& [builds, line] : refusals) {
    Result r = installer(builds[0], builds[1], "refused.exe");
    EXPECT_EQ(r.status, 2);  // a mistake on the command line
    EXPECT_EQ(r.err.rfind(line, 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(root() / "refused.exe"));
  }
  // A tree that cannot be read is a failure (status 1), not a usage mistake, and the error line is
  // matched in full.
  Result missingTree = Run({"installer", "--from", "1", "--to", "2", "gone", "new", "--stub",
                            "stub.exe", "--engine", "engine.bin", "-o", "refused.exe"});
  EXPECT_EQ(missingTree.status, 1);
  EXPECT_EQ(missingTree.err, "olkpack installer: gone: not a readable folder\n");
  // No scratch folder is left beside the output.
  for (const auto& e : fs::directory_iterator(root()))
    EXPECT_EQ(e.path().filename().string().rfind(".olkpack-installer", 0), std::string::npos);
}

}  // namespace
