// Where olkpack writes: only regular files, never over one of its inputs,
// never over an existing file without -f, "-" as standard output only where
// the output is one stream; and such mistakes are told before any work.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "olkpack_fixture.h"

using namespace olkpack_test;

namespace {

namespace fs = std::filesystem;

class OutputRulesTest : public OlkpackTest {
 protected:
  void SetUp() override {
    OlkpackTest::SetUp();
    WriteFile("old/a.bin", Bytes(20000, 1));
    WriteFile("new/a.bin", Bytes(20000, 1) + "changed");
    WriteFile("stub.exe", "MZ" + Bytes(3000, 2));
    WriteFile("engine.dll", "MZ" + Bytes(2000, 3));
    WriteFile("cert.pfx", "not checked before the output");
    WriteMembers();
    ASSERT_EQ(Pack("stub.exe", "i.exe").status, 0);
    WriteFile("existing.out", "an earlier output");
    ASSERT_EQ(symlink("existing.out", "link.out"), 0);
    ASSERT_EQ(mkfifo("fifo.out", 0644), 0);
    fs::create_directory(root() / "folder.out");
    ASSERT_EQ(link("i.exe", "same-as-i.exe"), 0);
  }

  std::vector<std::string> Installer(const std::string& out) {
    return {"installer", "--from", "1", "--to", "2", "old", "new", "--stub", "stub.exe", "--engine", "engine.dll",
            "-o", out};
  }
};

// Each refusal: status 1, one line naming the output and why, nothing on
// stdout, nothing written or replaced, no progress (told before the work).
TEST_F(OutputRulesTest, RefusesOutputsThatAreNotNewRegularFilesBeforeAnyWork) {
  const std::vector<std::string> diff = {"diff", "old", "new", "-o"};
  auto with = [](std::vector<std::string> args, std::vector<std::string> more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const struct {
    std::vector<std::string> args;
    std::string output;
    std::string cause;
  } cases[] = {
      // Not a regular file: never replaced, never written through.
      {with(diff, {"link.out", "-f"}), "link.out", "is a symbolic link, not a regular file"},
      {with(diff, {"fifo.out", "-f"}), "fifo.out", "is a named pipe, not a regular file"},
      {{"extract", "i.exe", "patcheng.dll", "-o", "/dev/null", "-f"}, "/dev/null", "is a device, not a regular file"},
      {{"extract", "i.exe", "patcheng.dll", "-o", "/dev/stdout", "-f"}, "/dev/stdout", "is a symbolic link"},
      {with(diff, {"folder.out", "-f"}), "folder.out", "is a folder"},
      {with(Installer("folder.out"), {"-f"}), "folder.out", "is a folder"},
      {{"sign", "link.out", "--cert", "cert.pfx"}, "link.out", "is a symbolic link, not a regular file"},
      // One of the inputs, by any name.
      {{"extract", "i.exe", "patcheng.dll", "-o", "i.exe", "-f"}, "i.exe", "is also an input of this command (i.exe)"},
      {{"extract", "i.exe", "patcheng.dll", "-o", "same-as-i.exe", "-f"}, "same-as-i.exe", "is also an input"},
      {{"pack", "-f", "--stub", "stub.exe", "-o", "./patcheng.dll", "patcheng.dll"}, "./patcheng.dll",
       "is also an input"},
      {{"pack", "-f", "--stub", "stub.exe", "-o", "stub.exe", "patcheng.dll"}, "stub.exe", "is also an input"},
      {with(Installer("engine.dll"), {"-f"}), "engine.dll", "is also an input"},
      {{"sign", "i.exe", "--cert", "cert.pfx", "-o", "cert.pfx", "-f"}, "cert.pfx", "is also an input"},
      // Inside a tree that is read: the scratch file would be read into the
      // patch.
      {with(diff, {"new/p.pat"}), "new/p.pat", "lies inside new, which this command reads"},
      {with(Installer("old/x.exe"), {}), "old/x.exe", "lies inside old"},
      // An existing file without -f.
      {with(diff, {"existing.out"}), "existing.out", "already exists (-f replaces it)"},
      {with(Installer("existing.out"), {}), "existing.out", "already exists"},
      {{"extract", "i.exe", "patcheng.dll", "-o", "existing.out"}, "existing.out", "already exists"},
      {{"pack", "--stub", "stub.exe", "-o", "existing.out", "patcheng.dll"}, "existing.out", "already exists"},
      {{"sign", "i.exe", "--cert", "cert.pfx", "-o", "existing.out"}, "existing.out", "already exists"},
      // A folder that is not there, and "-" where the output is not a stream.
      {with(diff, {"nowhere/p.pat"}), "nowhere/p.pat", "nowhere does not exist"},
      {with(Installer("nowhere/x.exe"), {}), "nowhere/x.exe", "nowhere does not exist"},
      // A folder where nothing can be made (root may write anywhere else).
      {with(diff, {"/proc/x.pat"}), "/proc/x.pat", "cannot create the output file"},
      {with(Installer("/proc/x.exe"), {}), "/proc", "cannot make a scratch folder"},
      {with(diff, {"-"}), "-", "writes a file, not standard output"},
      {{"pack", "--stub", "stub.exe", "-o", "-", "patcheng.dll"}, "-", "writes a file, not standard output"},
  };
  const std::set<std::string> before = Files();
  for (const auto& c : cases) {
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    Result r = Run(c.args);
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_EQ(r.err.rfind("olkpack " + c.args[0] + ": " + c.output + ": ", 0), 0u) << what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << what << "\n" << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << "\n" << r.err;
    EXPECT_EQ(Files(), before) << what;
    EXPECT_EQ(ReadFile("existing.out"), "an earlier output") << what;
    EXPECT_TRUE(fs::is_symlink(root() / "link.out")) << what;
    EXPECT_TRUE(fs::is_fifo(root() / "fifo.out")) << what;
    EXPECT_FALSE(fs::exists(root() / "-")) << what;
  }
}

TEST_F(OutputRulesTest, ForceReplacesAFileAndDashIsStandardOutput) {
  Result toStdout = Run({"extract", "i.exe", "versionInfoFile.txt", "-o", "-"});
  EXPECT_EQ(toStdout.status, 0) << toStdout.err;
  EXPECT_EQ(toStdout.out, "3550\r\n3551\r\n");
  EXPECT_FALSE(fs::exists(root() / "-"));
  // "./-" is a file of that name, as in other tools.
  ASSERT_EQ(Run({"extract", "i.exe", "versionInfoFile.txt", "-o", "./-"}).status, 0);
  EXPECT_EQ(ReadFile("-"), "3550\r\n3551\r\n");

  for (const auto& args : std::vector<std::vector<std::string>>{
           {"extract", "i.exe", "versionInfoFile.txt", "-o", "existing.out", "--force"},
           {"diff", "old", "new", "-o", "existing.out", "-f", "--quiet"},
           {"pack", "--stub", "stub.exe", "-o", "existing.out", "-f", "patcheng.dll"},
           {"installer", "--from", "1", "--to", "2", "old", "new", "--stub", "stub.exe", "--engine", "engine.dll",
            "-o", "existing.out", "-f", "--quiet"}}) {
    WriteFile("existing.out", "an earlier output");
    Result r = Run(args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    EXPECT_NE(ReadFile("existing.out"), "an earlier output") << args[0];
  }
}

// Numbers and other cheap mistakes come back at once, before the diff.
TEST_F(OutputRulesTest, BadNumbersAreToldBeforeTheDiff) {
  const std::vector<std::string> installer = {"installer", "--from", "1", "--to", "2", "old", "new",
                                              "--stub", "stub.exe", "--engine", "engine.dll", "-o", "x.exe"};
  for (const char* threads : {"abc", "0", "-3", "2x"}) {
    for (std::vector<std::string> args : {installer, std::vector<std::string>{"diff", "old", "new", "-o", "x.pat"}}) {
      args.insert(args.end(), {"--threads", threads});
      Result r = Run(args);
      EXPECT_EQ(r.status, 2) << args[0] << " " << threads;  // a usage mistake
      EXPECT_EQ(r.err.rfind("olkpack " + args[0] + ": --threads", 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
  EXPECT_FALSE(fs::exists(root() / "x.exe"));
  EXPECT_FALSE(fs::exists(root() / "x.pat"));
}

}  // namespace
