// olkpack check: support staff's look at a player's folder. It must name
// every file that stands in the way, end with the code the apply would
// give, and change nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "olkpack_fixture.h"

using namespace olkpack_test;

namespace {

// Sets chattr's marks on `path` (0 clears them); false where this process
// or the volume cannot.
bool Mark(const fs::path& path, int marks) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = (flags & ~(FS_IMMUTABLE_FL | FS_APPEND_FL)) | marks;
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return ok;
}

// Every entry below `dir`: its kind and contents, and with `modes` its
// permission bits and owner too.
std::map<std::string, std::string> Snapshot(const fs::path& dir, bool modes) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st;
    lstat(e.path().c_str(), &st);
    std::string what = S_ISDIR(st.st_mode) ? "<dir>" : S_ISREG(st.st_mode) ? "" : "<other>";
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(e.path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      what = bytes.str();
    }
    if (modes) what += " mode " + std::to_string(st.st_mode) + " uid " + std::to_string(st.st_uid);
    out[fs::relative(e.path(), dir).string()] = what;
  }
  return out;
}

// One state of a player's folder: how to make it from the old build, and
// how to undo what would stop its removal.
struct FolderCase {
  const char* name;
  std::function<void(const fs::path& client)> spoil;
  int expected;
  const char* named = nullptr;  // what both the check's findings and the apply's error name
  std::function<void(const fs::path& client)> undo = nullptr;
};

class CheckPredictsApply : public OlkpackTest {
 protected:
  // The old build and the new: a changed program, a removed file, a data
  // file grown, a rename in case only, a folder that becomes a file and a
  // file in a new folder.
  void SetUp() override {
    OlkpackTest::SetUp();
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"olk.exe", Bytes(6000, 1)}, {"Readme.txt", Bytes(3000, 2)}, {"gone.txt", "bye"}, {"keep.txt", "keep"},
             {"data/d.bin", Bytes(5000, 3)}, {"X/a.txt", "a"}, {"X/sub/b.txt", "b"}})
      WriteFile("old/" + name, bytes);
    fs::copy("old", "new", fs::copy_options::recursive);
    WriteFile("new/olk.exe", Bytes(3000, 1) + "relinked" + Bytes(3000, 4));
    fs::rename("new/Readme.txt", "new/README.txt");
    fs::remove("new/gone.txt");
    WriteFile("new/data/d.bin", Bytes(5000, 3) + "more");
    fs::remove_all("new/X");
    WriteFile("new/X", "a file now");
    WriteFile("new/new/n.txt", "new");
    ASSERT_EQ(Run({"diff", "old", "new", "-o", "p.pat", "--quiet"}).status, 0);
  }

  // Each case on a fresh copy of the old build: the check ends with the
  // code it expects, changes nothing, and the apply (run by `as`, when
  // given, as the check is) ends with the same code, with the new build
  // or the folder as it was.
  void ExpectCheckEndsAsApply(const FolderCase& c, const std::vector<std::string>& as = {}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root() / "client");
    fs::copy(root() / "old", root() / "client", fs::copy_options::recursive);
    if (c.spoil) c.spoil(root() / "client");
    auto run = [&](std::vector<std::string> args) {
      if (as.empty()) return Run(args);
      args.insert(args.begin(), OLKPACK_PATH);
      args.insert(args.begin(), as.begin() + 1, as.end());
      return RunProgram(as[0], args);
    };
    const auto before = Snapshot(root() / "client", true);
    const Result check = run({"check", "client", "p.pat"});
    EXPECT_EQ(Snapshot(root() / "client", true), before);
    const Result apply = run({"apply", "client", "p.pat", "--quiet", "--no-sync"});
    EXPECT_EQ(check.status, c.expected) << check.out << check.err;
    EXPECT_EQ(apply.status, check.status) << apply.err;
    if (c.named) {
      EXPECT_NE(check.out.find(c.named), std::string::npos) << check.out;
      EXPECT_NE(apply.err.find(c.named), std::string::npos) << apply.err;
    }
    if (c.undo) c.undo(root() / "client");
    if (apply.status == 0) {
      auto after = Snapshot(root() / "client", false), expected = Snapshot(root() / "new", false);
      for (const char* own : {".olkpatch", ".olkpatch.lock"})  // the player's, or a lock left by a power cut
        if (before.count(own)) expected[own] = after[own];
      EXPECT_EQ(after, expected);
    } else {
      EXPECT_EQ(Snapshot(root() / "client", true), before);
    }
  }
};

// Whatever stands in the way, the check finds it without changing
// anything and ends with the code the apply then ends with.
TEST_F(CheckPredictsApply, InAPlayersFolder) {
  int held = -1;  // the lock of another engine, held by this test
  const FolderCase cases[] = {
      {"the old build", nullptr, 0},
      {"already the new build",
       [](const fs::path& c) {
         fs::remove_all(c);
         fs::copy("new", c, fs::copy_options::recursive);
       },
       0},
      {"no client folder", [](const fs::path& c) { fs::remove_all(c); }, 15, "does not exist"},
      {"a file named .olkpatch", [](const fs::path& c) { std::ofstream(c / ".olkpatch") << "mine"; }, 18, ".olkpatch"},
      {"a folder named .olkpatch.lock", [](const fs::path& c) { fs::create_directory(c / ".olkpatch.lock"); }, 18,
       ".olkpatch.lock"},
      {"a file of the player's in a folder that becomes a file",
       [](const fs::path& c) { std::ofstream(c / "X/sub/mine.txt") << "mine"; }, 18, "X\\sub\\mine.txt"},
      {"a README.txt of the player's beside Readme.txt",
       [](const fs::path& c) { std::ofstream(c / "README.txt") << "mine"; }, 18, "README.txt"},
      {"another engine holds the lock",
       [&](const fs::path& c) {
         held = open((c / ".olkpatch.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
         ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
       },
       38, ".olkpatch.lock", [&](const fs::path&) { close(held); }},
  };
  for (const FolderCase& c : cases) ExpectCheckEndsAsApply(c);

  // Nothing to do: said so, and the exit status is the apply's.
  ExpectCheckEndsAsApply(cases[1]);
  const Result again = Run({"check", "client", "p.pat"});
  EXPECT_NE(again.out.find("ok: nothing to do, every file is already up to date"), std::string::npos) << again.out;
  const auto report = nlohmann::json::parse(Run({"check", "client", "p.pat", "--json"}).out);
  EXPECT_EQ(report["result"], 0);
  EXPECT_EQ(report["up_to_date"], true);
}

// Files and folders marked unchangeable (chattr +i) or append-only
// (chattr +a), which stop root too.
TEST_F(CheckPredictsApply, WithMarkedFilesAndFolders) {
  WriteFile("probe", "x");
  if (!Mark(root() / "probe", FS_IMMUTABLE_FL)) GTEST_SKIP() << "cannot set chattr +i here: " << strerror(errno);
  Mark(root() / "probe", 0);
  auto marked = [](const char* path, int marks) {
    return [=](const fs::path& c) { ASSERT_TRUE(Mark(c / path, marks)) << path; };
  };
  auto unmarked = [](const char* path) { return [=](const fs::path& c) { Mark(c / path, 0); }; };
  const FolderCase cases[] = {
      {"a file to remove marked unchangeable", marked("gone.txt", FS_IMMUTABLE_FL), 38, "gone.txt",
       unmarked("gone.txt")},
      {"a file to change marked append-only", marked("olk.exe", FS_APPEND_FL), 38, "olk.exe", unmarked("olk.exe")},
      {"a folder of a file to change marked unchangeable", marked("data", FS_IMMUTABLE_FL), 38, "data",
       unmarked("data")},
      {"the client's folder marked unchangeable", marked("", FS_IMMUTABLE_FL), 38, ".olkpatch", unmarked("")},
  };
  for (const FolderCase& c : cases) ExpectCheckEndsAsApply(c);
}

// Folders without write permission, which stop a user other than root:
// check and apply run as "nobody" on a folder of theirs.
TEST_F(CheckPredictsApply, AsAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can run the tools as another user";
  if (RunProgram("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "true"}).status != 0)
    GTEST_SKIP() << "setpriv cannot switch to the user nobody here";
  fs::permissions(root(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  const std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  auto theirs_with = [](const char* path, fs::perms mode) {
    return [=](const fs::path& c) {
      for (const auto& e : fs::recursive_directory_iterator(c)) ASSERT_EQ(lchown(e.path().c_str(), 65534, 65534), 0);
      ASSERT_EQ(lchown(c.c_str(), 65534, 65534), 0);
      fs::permissions(c / path, mode);
    };
  };
  const fs::perms read_only = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  const fs::perms writable = read_only | fs::perms::owner_write;
  const FolderCase cases[] = {
      {"their own folder", theirs_with("data", writable), 0},
      {"a folder of a file to change without write permission", theirs_with("data", read_only), 38, "data"},
      {"the client's folder without write permission", theirs_with("", read_only), 38, ".olkpatch"},
  };
  for (const FolderCase& c : cases) ExpectCheckEndsAsApply(c, nobody);
}

TEST_F(OlkpackTest, CheckListsEveryFileInTheWayAndChangesNothing) {
  fs::create_directories(root() / "old/data");
  fs::create_directories(root() / "new/data");
  const std::pair<const char*, std::string> builds[] = {
      {"a.dll", Bytes(4000, 1)}, {"b.dat", Bytes(3000, 2)}, {"data/c.ini", "build=1\r\n"}, {"keep.txt", "keep"}};
  for (const auto& [name, bytes] : builds) {
    WriteFile(std::string("old/") + name, bytes);
    WriteFile(std::string("new/") + name, bytes + "+");
  }
  ASSERT_EQ(Run({"diff", "old", "new", "-o", "p.pat", "--quiet"}).status, 0);
  fs::copy("old", root() / "client", fs::copy_options::recursive);

  Result ok = Run({"check", "client", "p.pat"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.out.find("ok: the patch applies (4 files to write"), std::string::npos) << ok.out;

  WriteFile("client/a.dll", "edited by the player");
  fs::remove(root() / "client/data/c.ini");
  fs::remove(root() / "client/b.dat");
  fs::create_directory(root() / "client/b.dat");  // a folder where a file is changed
  const auto before = Files();
  Result r = Run({"check", "client", "p.pat"});
  EXPECT_EQ(r.status, 36) << r.out;  // a.dll comes first, as in the apply
  for (const char* name : {"a.dll", "b.dat", "data\\c.ini"})
    EXPECT_NE(r.out.find(name), std::string::npos) << name << "\n" << r.out;
  EXPECT_NE(r.out.find("the patch would stop with 36"), std::string::npos) << r.out;

  Result j = Run({"check", "client", "p.pat", "--json"});
  EXPECT_EQ(j.status, 36);
  const auto report = nlohmann::json::parse(j.out);
  EXPECT_EQ(report["result"], 36);
  EXPECT_EQ(report["findings"].size(), 3u);
  EXPECT_EQ(Files(), before);  // nothing changed, nothing left behind

  // The apply ends as the check said.
  EXPECT_EQ(Run({"apply", "client", "p.pat", "--quiet", "--no-sync"}).status, 36);

  // Its mistakes: one line, exit status 2.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"check"}, {"check", "client"}}) {
    Result e = Run(args);
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(std::count(e.err.begin(), e.err.end(), '\n'), 1) << e.err;
  }
  Result missing = Run({"check", "client", "nowhere.pat"});
  EXPECT_EQ(missing.status, 7);
}

}  // namespace
