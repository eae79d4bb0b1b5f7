// docs/release-pipeline.md run as written: its shell blocks, in order, on
// three small builds with a throwaway key where the page puts the
// studio's. A page whose commands fail, or a make file that remakes on
// file times, leaves its upload folder untidy or signs differently each
// time, fails here.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "olkpack_fixture.h"

using namespace olkpack_test;
namespace fs = std::filesystem;

namespace {

// The ```sh blocks of a Markdown page, their common indentation removed.
std::vector<std::string> ShellBlocks(const std::string& page) {
  std::vector<std::string> blocks;
  std::istringstream in(page);
  std::string line, block;
  size_t indent = std::string::npos;
  bool inside = false;
  while (std::getline(in, line)) {
    const size_t at = line.find_first_not_of(' ');
    const std::string text = at == std::string::npos ? "" : line.substr(at);
    if (!inside && text == "```sh") {
      inside = true;
      indent = at;
      block.clear();
    } else if (inside && text == "```") {
      inside = false;
      blocks.push_back(block);
    } else if (inside) {
      block += (line.size() > indent ? line.substr(indent) : "") + "\n";
    }
  }
  return blocks;
}

class ReleasePipelineTest : public OlkpackTest {
 protected:
  void SetUp() override {
    OlkpackTest::SetUp();
    ASSERT_TRUE(fs::exists(STUB_PATH)) << STUB_PATH << " is missing: build the Windows side first";
    // The page runs from the top of the repository: docs/ and the built
    // olkpack beside it.
    fs::create_directories(root() / "docs");
    fs::copy_file(fs::path(DOCS_DIR) / "release.mk", root() / "docs/release.mk");
    fs::create_directories(root() / "build/native");
    fs::create_symlink(OLKPACK_PATH, root() / "build/native/olkpack");
    MakeSigningKey("secure");
    fs::rename(root() / "secure/cert.pfx", root() / "secure/studio.pfx");
    fs::rename(root() / "secure/password.txt", root() / "secure/studio.pass");
    WriteFile("release/exclude.txt", "# not for players\n*.log\n");
    for (unsigned build : {3550u, 3551u, 3552u}) {
      const std::string dir = "builds/" + std::to_string(build);
      fs::create_directories(root() / dir / "data");
      WriteFile(dir + "/game.dll", "MZ" + Bytes(60000, 1) + std::to_string(build));
      WriteFile(dir + "/data/pack" + std::to_string(build % 2) + ".bin", Bytes(40000, build));
      WriteFile(dir + "/debug.log", "left out");
    }
    blocks_ = ShellBlocks(ReadFileAt(fs::path(DOCS_DIR) / "release-pipeline.md"));
    ASSERT_EQ(blocks_.size(), 3u) << "the make run, the launcher's check, signing afterwards";
  }

  static std::string ReadFileAt(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  Result Block(size_t i) { return RunProgram("bash", {"-euc", blocks_[i]}); }

  // Each file of the CDN folder with its bytes and change time.
  struct Served {
    std::string bytes;
    int64_t changed;
  };
  std::map<std::string, Served> Cdn() {
    std::map<std::string, Served> files;
    for (const auto& e : fs::directory_iterator(root() / "cdn")) {
      struct stat st;
      stat(e.path().c_str(), &st);
      files[e.path().filename().string()] = {ReadFileAt(e.path()),
                                             static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                                                 st.st_mtim.tv_nsec};
    }
    return files;
  }

  std::vector<std::string> blocks_;
};

TEST_F(ReleasePipelineTest, TheDocumentedRunMakesAReproducibleSignedCdn) {
  Result made = Block(0);
  ASSERT_EQ(made.status, 0) << made.err;
  std::map<std::string, Served> first = Cdn();
  std::string names;
  for (const auto& [name, served] : first) names += name + " ";
  // Only what players get: no state, no scratch.
  EXPECT_EQ(names, "SHA256SUMS olkpatch3551.exe olkpatch3552.exe olkpatch3552from3550.exe ");
  for (const char* installer : {"olkpatch3551.exe", "olkpatch3552.exe", "olkpatch3552from3550.exe"}) {
    Result verify = RunProgram("osslsigncode", {"verify", "-CAfile", "secure/cert.pem", "-in",
                                                std::string("cdn/") + installer});
    EXPECT_EQ(verify.status, 0) << installer << verify.out;
  }
  Result check = Block(1);
  EXPECT_EQ(check.status, 0) << check.out << check.err;

  // Made again from nothing, later: the same signed bytes.
  fs::remove_all(root() / "cdn");
  fs::remove_all(root() / "release-state");
  sleep(1);
  ASSERT_EQ(Block(0).status, 0);
  std::map<std::string, Served> remade = Cdn();
  for (const auto& [name, served] : first) EXPECT_TRUE(remade[name].bytes == served.bytes) << name << " differs";

  // New times, and a change only to a file left out: nothing is remade.
  ASSERT_EQ(std::system("touch -d @1800000000 builds/*/* builds/*/data/* && echo more >>builds/3552/debug.log"), 0);
  ASSERT_EQ(Block(0).status, 0);
  std::map<std::string, Served> again = Cdn();
  for (const auto& [name, served] : remade) EXPECT_EQ(again[name].changed, served.changed) << name << " was remade";

  // A change to the newest build remakes just the installers to it.
  WriteFile("builds/3552/game.dll", "MZ" + Bytes(60000, 1) + "3552 fixed");
  ASSERT_EQ(Block(0).status, 0);
  std::map<std::string, Served> changed = Cdn();
  EXPECT_EQ(changed["olkpatch3551.exe"].changed, remade["olkpatch3551.exe"].changed);
  EXPECT_FALSE(changed["olkpatch3552.exe"].bytes == remade["olkpatch3552.exe"].bytes);
  EXPECT_FALSE(changed["olkpatch3552from3550.exe"].bytes == remade["olkpatch3552from3550.exe"].bytes);
  EXPECT_FALSE(changed["SHA256SUMS"].bytes == remade["SHA256SUMS"].bytes);

  // Signed again afterwards: fresh sums, and the same bytes each time.
  Result signedAfter = Block(2);
  ASSERT_EQ(signedAfter.status, 0) << signedAfter.err;
  check = Block(1);
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  std::map<std::string, Served> resigned = Cdn();
  sleep(1);
  ASSERT_EQ(Block(2).status, 0);
  for (const auto& [name, served] : Cdn()) EXPECT_TRUE(served.bytes == resigned[name].bytes) << name << " differs";
}

// Stopped while it digests a build, make leaves none of its scratch files
// and no record of a digest it did not finish.
TEST_F(ReleasePipelineTest, AnInterruptedRunLeavesNoScratch) {
  // Sparse: long to read, nothing on disk.
  ASSERT_EQ(std::system("truncate -s 6G builds/3550/big.bin"), 0);
  ASSERT_EQ(std::system("setsid make -s -f docs/release.mk CHAIN='3550 3551' >logs/make.txt 2>&1 & "
                        "echo $! >logs/make.pid"),
            0);
  const pid_t make = static_cast<pid_t>(std::stol(ReadFile("logs/make.pid")));
  for (int i = 0; i < 400 && !fs::exists(root() / "release-state/3550.tree.new"); ++i) usleep(25000);
  ASSERT_TRUE(fs::exists(root() / "release-state/3550.tree.new")) << ReadFile("logs/make.txt");
  ASSERT_EQ(kill(-make, SIGTERM), 0);
  for (int i = 0; i < 400 && kill(-make, 0) == 0; ++i) usleep(25000);
  ASSERT_NE(kill(-make, 0), 0) << "make still runs";
  std::string left;
  for (const auto& e : fs::directory_iterator(root() / "release-state")) left += e.path().filename().string() + " ";
  EXPECT_EQ(left, "") << ReadFile("logs/make.txt");
  EXPECT_FALSE(fs::exists(root() / "cdn"));
}

// The make file's own mistakes: one line that says what to do.
TEST_F(ReleasePipelineTest, SaysWhatIsMissing) {
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"OLKPACK=nowhere/olkpack"}, "nowhere/olkpack not found: build it (scripts/build.sh native) or name it with "
                                    "OLKPACK=PATH"},
      {{"CHAIN=3550 3549"}, "release.mk: builds/3549: no such build folder"},
      {{"CHAIN=3550"}, "CHAIN must name at least two builds"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-s", "-f", "docs/release.mk"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = RunProgram("make", args);
    EXPECT_NE(r.status, 0) << c.args[0];
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args[0] << "\n" << r.err;
    EXPECT_FALSE(fs::exists(root() / "cdn")) << c.args[0];
    // No scratch file is left among make's records.
    if (fs::exists(root() / "release-state")) {
      for (const auto& e : fs::directory_iterator(root() / "release-state"))
        EXPECT_NE(e.path().extension(), ".new") << e.path();
    }
  }
}

}  // namespace

namespace {

// olkpack digest, which the make file remakes by: it changes with what a
// patch would carry (content, executable bit, names, folders), and with
// nothing else.
TEST_F(OlkpackTest, DigestChangesWithWhatAPatchCarries) {
  auto build = [&] {
    fs::remove_all(root() / "b");
    fs::create_directories(root() / "b/data");
    WriteFile("b/run.sh", "#!/bin/sh\n");
    WriteFile("b/data/pack.bin", Bytes(3000, 4));
    WriteFile("b/debug.log", "left out");
  };
  const std::vector<std::string> digest = {"digest", "b", "--exclude", "*.log"};
  build();
  Result base = Run(digest);
  ASSERT_EQ(base.status, 0) << base.err;
  const struct {
    const char* what;
    const char* shell;  // run in the test's folder on a fresh build
    bool changes;
  } cases[] = {
      {"new times", "touch -d @1800000000 b/run.sh b/data/pack.bin", false},
      {"an excluded file", "echo more >>b/debug.log", false},
      {"content", "printf x >>b/data/pack.bin", true},
      {"the executable bit", "chmod +x b/run.sh", true},
      {"a rename", "mv b/data/pack.bin b/data/pack2.bin", true},
      {"an empty folder", "mkdir b/empty", true},
  };
  for (const auto& c : cases) {
    build();
    ASSERT_EQ(std::system(c.shell), 0) << c.what;
    Result r = Run(digest);
    ASSERT_EQ(r.status, 0) << c.what << r.err;
    EXPECT_EQ(r.out != base.out, c.changes) << c.what << "\n" << base.out << r.out;
  }
  // A link is refused as the diff refuses it, by name.
  build();
  fs::create_symlink("run.sh", root() / "b/alias");
  Result link = Run(digest);
  EXPECT_EQ(link.status, 1);
  EXPECT_EQ(link.err.rfind("olkpack digest: b/alias: a symbolic link; choose --links skip", 0), 0u) << link.err;
  EXPECT_EQ(Run({"digest", "b", "--links", "skip", "--exclude", "*.log"}).out, base.out);
}

}  // namespace
