// The native file layer and links: no operation below the root follows a
// symbolic link, whether the link is the entry named or a folder on the
// way to it, and nothing outside the root is touched. Then the same
// through `olkpack apply`, with the links planted in a client folder.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "olkeng/file_layer.h"
#include "retry.h"

namespace {

using olk::EntryType;
using olk::IoStatus;
using olktest::kDir;
using olktest::Tree;

// A failed assertion here returns only from this helper, not from the test that called it.
void Link(const std::string& target, const std::string& at) {
  ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
}

// lstat examines the entry itself rather than what it points to. A dangling link such as "lnew"
// therefore still counts, and a missing path gives false.
bool IsLink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A client folder with links planted in it, and a folder outside it that
// the links point into; made afresh for each case.
struct Planted {
  // The outside folder is written first so that every link but "lnew" has an existing target. The
  // file system object is made last, over a root that already holds all four links.
  Planted() {
    root = tmp.Sub("client");
    outside = tmp.Sub("outside");
    olktest::WriteTree(outside, Outside());
    // Tree keys use backslashes between components, as the layer's own names do. The links below
    // are made with plain POSIX paths.
    olktest::WriteTree(root, {{"file.txt", "mine"}, {"dir", kDir}, {"dir\\inner.txt", "in"}, {"empty", kDir}});
    Link(outside, root + "/ldir");                  // a folder elsewhere
    Link(outside + "/secret.txt", root + "/lfile"); // a file elsewhere
    // The target is never created. A layer that followed this link on create or rename would make
    // a new file outside the root.
    Link(outside + "/planted.txt", root + "/lnew"); // a file that does not exist yet
    // This link sits one folder down, so operations must check every component on the way, not
    // only the first.
    Link(outside, root + "/dir/ldeep");             // one level down
    fs = olk::NewNativeFileSystem(root);
  }

  // This is a static function, so each check compares against a fresh copy of what the outside
  // folder must still hold. Its "empty" folder is the one a remove through "ldir" would take.
  static Tree Outside() {
    return {{"secret.txt", "keep me"}, {"sub", kDir}, {"sub\\deep.txt", "me too"}, {"empty", kDir}};
  }

  // tmp is declared before the paths and the file system. Members are destroyed in reverse order,
  // so fs goes before the temporary folders are removed.
  olktest::TempDir tmp;
  std::string root, outside;
  std::unique_ptr<olk::FileSystem> fs;
};

class FileLayerLinks : public ::testing::Test {
 protected:
  Planted p_;
  // These references bind to members of p_. This works because p_ is declared above them and is
  // therefore initialised first.
  const std::string& root_ = p_.root;
  const std::string& outside_ = p_.outside;
  std::unique_ptr<olk::FileSystem>& fs_ = p_.fs;
  olktest::TempDir& tmp_ = p_.tmp;
  static Tree Outside() { return Planted::Outside(); }
};

TEST_F(FileLayerLinks, NoOperationFollowsALink) {
  typedef std::function<IoStatus(olk::FileSystem&)> Op;
  // Each factory captures a pointer to a string literal, which outlives the Op that holds it.
  auto stat_status = [](const char* p) {
    return Op([p](olk::FileSystem& fs) {
      olk::EntryInfo info;
      return fs.Stat(p, &info);
    });
  };
  auto open_read = [](const char* p) {
    return Op([p](olk::FileSystem& fs) {
      std::unique_ptr<olk::File> f;
      return fs.OpenRead(p, &f);
    });
  };
  auto create = [](const char* p) {
    return Op([p](olk::FileSystem& fs) {
      std::unique_ptr<olk::File> f;
      // A byte is written only if the layer handed back a file. A wrongly successful create would
      // then leave a change that the tree comparisons below catch.
      IoStatus s = fs.CreateNew(p, &f);
      if (f) f->Write("x", 1);
      return s;
    });
  };
  auto rename = [](const char* from, const char* to) {
    return Op([from, to](olk::FileSystem& fs) { return fs.Rename(from, to); });
  };
  auto link_file = [](const char* from, const char* to) {
    return Op([from, to](olk::FileSystem& fs) { return fs.LinkFile(from, to); });
  };
  auto remove_file = [](const char* p) { return Op([p](olk::FileSystem& fs) { return fs.RemoveFile(p); }); };
  auto make_dir = [](const char* p) { return Op([p](olk::FileSystem& fs) { return fs.MakeDir(p); }); };
  auto remove_dir = [](const char* p) { return Op([p](olk::FileSystem& fs) { return fs.RemoveDir(p); }); };
  auto list = [](const char* p) {
    return Op([p](olk::FileSystem& fs) {
      std::vector<olk::DirEntry> entries;
      return fs.List(p, &entries);
    });
  };
  auto sync_dir = [](const char* p) { return Op([p](olk::FileSystem& fs) { return fs.SyncDir(p); }); };

  // The first group names a link directly. The second reaches a link as a folder on the way,
  // either at the top or below "dir".
  const struct {
    const char* name;
    Op op;
  } cases[] = {
      // The link is the entry named.
      {"open a link to a file", open_read("lfile")},
      {"open a link to a folder", open_read("ldir")},
      {"create over a link", create("lfile")},
      {"create over a dangling link", create("lnew")},
      {"rename a link", rename("lfile", "moved")},
      {"rename onto a link", rename("file.txt", "lfile")},
      {"rename onto a dangling link", rename("file.txt", "lnew")},
      {"second name of a link", link_file("lfile", "second")},
      {"second name onto a dangling link", link_file("file.txt", "lnew")},
      {"remove a link as a file", remove_file("lfile")},
      {"make a folder over a link", make_dir("ldir")},
      {"remove a link as a folder", remove_dir("ldir")},
      {"list a link", list("ldir")},
      {"sync a link", sync_dir("ldir")},
      // The link is a folder on the way, at the top or one level down.
      {"stat through a link", stat_status("ldir\\secret.txt")},
      {"open through a link", open_read("ldir\\secret.txt")},
      {"open two links down", open_read("dir\\ldeep\\sub\\deep.txt")},
      {"create through a link", create("ldir\\planted.txt")},
      {"create through a deeper link", create("dir\\ldeep\\planted.txt")},
      {"rename out through a link", rename("ldir\\secret.txt", "moved")},
      {"rename in through a link", rename("file.txt", "dir\\ldeep\\moved")},
      {"second name of a file through a link", link_file("ldir\\secret.txt", "second")},
      {"second name through a deeper link", link_file("file.txt", "dir\\ldeep\\second")},
      {"remove a file through a link", remove_file("ldir\\secret.txt")},
      {"remove a file through a deeper link", remove_file("dir\\ldeep\\sub\\deep.txt")},
      {"make a folder through a link", make_dir("ldir\\made")},
      {"remove a folder through a link", remove_dir("ldir\\empty")},
      {"list through a link", list("ldir\\sub")},
      {"sync through a link", sync_dir("dir\\ldeep\\sub")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own fresh client and outside folder. A change left by one case cannot
    // hide or cause a failure in another.
    Planted p;
    const Tree root_before = olktest::ReadTree(p.root);
    // Every case must report kLink in particular. For example, kNotFound for the dangling "lnew"
    // would fail.
    EXPECT_EQ(c.op(*p.fs), IoStatus::kLink);
    EXPECT_EQ(olktest::ReadTree(p.outside), Planted::Outside());
    EXPECT_EQ(olktest::ReadTree(p.root), root_before);
    // The links must survive as links. An operation that replaced one with a real file or folder
    // would pass the tree checks but fail here.
    for (const char* l : {"ldir", "lfile", "lnew", "dir/ldeep"}) EXPECT_TRUE(IsLink(p.root + "/" + l)) << l;
  }
}

// Stat answers kOk even where nothing exists, reporting kNone. That includes a missing folder on
// the way and a file used as a folder ("file.txt\\x").
TEST_F(FileLayerLinks, StatAndListShowLinksUnfollowed) {
  const struct {
    const char* path;
    EntryType type;
  } cases[] = {{"ldir", EntryType::kLink}, {"lfile", EntryType::kLink}, {"lnew", EntryType::kLink},
               {"dir\\ldeep", EntryType::kLink}, {"dir", EntryType::kDirectory}, {"file.txt", EntryType::kFile},
               {"missing", EntryType::kNone}, {"dir\\missing\\x", EntryType::kNone},
               {"file.txt\\x", EntryType::kNone}};
  for (const auto& c : cases) {
    olk::EntryInfo info;
    EXPECT_EQ(fs_->Stat(c.path, &info), IoStatus::kOk) << c.path;
    EXPECT_EQ(info.type, c.type) << c.path;
  }

  std::vector<olk::DirEntry> entries;
  // An empty name lists the root. Only top-level entries come back, so "dir\\ldeep" is absent.
  ASSERT_EQ(fs_->List("", &entries), IoStatus::kOk);
  // Sorting by name makes the comparison independent of the order in which the directory yields
  // its entries.
  std::sort(entries.begin(), entries.end(), [](const olk::DirEntry& a, const olk::DirEntry& b) { return a.name < b.name; });
  std::vector<std::pair<std::string, EntryType>> got;
  for (const auto& e : entries) got.emplace_back(e.name, e.type);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, EntryType>>{{"dir", EntryType::kDirectory},
                                                                  {"empty", EntryType::kDirectory},
                                                                  {"file.txt", EntryType::kFile},
                                                                  {"ldir", EntryType::kLink},
                                                                  {"lfile", EntryType::kLink},
                                                                  {"lnew", EntryType::kLink}}));
}

// Names the system would split further are refused rather than walked.
TEST_F(FileLayerLinks, ComponentsTheLayerDoesNotWalkAreRefused) {
  // Each name holds a forward slash, a "..", or an empty component. All must be refused with
  // kBadName by both a read and a remove, before any folder is walked.
  for (const char* p : {"ldir/secret.txt", "dir\\..\\ldir\\secret.txt", "..\\outside\\secret.txt", "dir\\\\inner.txt"}) {
    std::unique_ptr<olk::File> f;
    EXPECT_EQ(fs_->OpenRead(p, &f), IoStatus::kBadName) << p;
    EXPECT_EQ(fs_->RemoveFile(p), IoStatus::kBadName) << p;
  }
  // The removes above must not have reached the outside folder through "..\\outside" or the link.
  EXPECT_EQ(olktest::ReadTree(outside_), Outside());
}

// A player may have moved the whole client and left a link in its place.
TEST_F(FileLayerLinks, TheRootItselfMayBeALink) {
  // The root is reached through a link and given with a trailing slash. Only entries below the
  // root are checked for links, so the root's own link is followed.
  const std::string moved = tmp_.Sub("root-link");
  Link(root_, moved);
  auto fs = olk::NewNativeFileSystem(moved + "/");
  olk::EntryInfo info;
  ASSERT_EQ(fs->Stat("", &info), IoStatus::kOk);
  EXPECT_EQ(info.type, EntryType::kDirectory);
  std::unique_ptr<olk::File> f;
  ASSERT_EQ(fs->CreateNew("dir\\new.txt", &f), IoStatus::kOk);
  ASSERT_EQ(f->Write("new", 3), IoStatus::kOk);
  ASSERT_EQ(f->Close(), IoStatus::kOk);
  EXPECT_EQ(fs->Rename("dir\\new.txt", "empty\\new.txt"), IoStatus::kOk);
  // Rename does not overwrite: the target made just above exists, so it is refused with kExists.
  EXPECT_EQ(fs->Rename("file.txt", "empty\\new.txt"), IoStatus::kExists);
  EXPECT_EQ(fs->RemoveFile("file.txt"), IoStatus::kOk);
  EXPECT_EQ(fs->MakeDir("made"), IoStatus::kOk);
  // LinkFile adds a second name to the same file. A second call onto that name gives kExists, and
  // a folder as the source gives kIsDirectory.
  EXPECT_EQ(fs->LinkFile("empty\\new.txt", "made\\second.txt"), IoStatus::kOk);
  EXPECT_EQ(fs->LinkFile("empty\\new.txt", "made\\second.txt"), IoStatus::kExists);
  EXPECT_EQ(fs->LinkFile("made", "made2"), IoStatus::kIsDirectory);
  EXPECT_EQ(fs->RemoveFile("made\\second.txt"), IoStatus::kOk);
  EXPECT_EQ(fs->SyncDir(""), IoStatus::kOk);
  EXPECT_EQ(fs->SyncDir("empty"), IoStatus::kOk);
  std::vector<olk::DirEntry> entries;
  EXPECT_EQ(fs->List("empty", &entries), IoStatus::kOk);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "new.txt");
  // The size is 3, the bytes written through the linked root above.
  EXPECT_EQ(entries[0].size, 3u);
  olk::VolumeInfo volume;
  EXPECT_EQ(fs->DescribeVolume(&volume), IoStatus::kOk);
  uint64_t free_bytes = 0;
  EXPECT_EQ(fs->FreeSpace(&free_bytes), IoStatus::kOk);
  EXPECT_GT(free_bytes, 0u);
  EXPECT_EQ(olktest::ReadTree(outside_), Outside());
  // Every change made through the linked root lands in the real client folder, and the outside
  // folder stays as it was.
  EXPECT_EQ(olktest::ReadTree(root_ + "/empty"), (Tree{{"new.txt", "new"}}));

  // A root that does not exist yet is not an error until it is used.
  auto missing = olk::NewNativeFileSystem(tmp_.Sub("nowhere"));
  // Making the file system over a missing folder succeeds. Stat of the root reports kNone, and a
  // remove reports kNotFound.
  ASSERT_EQ(missing->Stat("", &info), IoStatus::kOk);
  EXPECT_EQ(info.type, EntryType::kNone);
  EXPECT_EQ(missing->RemoveFile("x"), IoStatus::kNotFound);
}

// The layer remembers folders it walked through; a folder it moves or
// removes must not be found there again.
TEST_F(FileLayerLinks, FoldersMovedByTheLayerAreWalkedAfresh) {
  // The helper stops at the first step that fails and returns its status. A create failure
  // therefore skips Write and Close.
  auto write = [&](const char* path, const char* text) {
    std::unique_ptr<olk::File> f;
    IoStatus s = fs_->CreateNew(path, &f);
    if (s == IoStatus::kOk) s = f->Write(text, strlen(text));
    if (s == IoStatus::kOk) s = f->Close();
    return s;
  };
  ASSERT_EQ(fs_->MakeDir("dir\\a"), IoStatus::kOk);
  ASSERT_EQ(write("dir\\a\\one.txt", "1"), IoStatus::kOk);
  // After this rename, the folder first reached as "dir\\a" lives at "moved\\a". Any remembered
  // handle for "dir" or "dir\\a" now points there.
  ASSERT_EQ(fs_->Rename("dir", "moved"), IoStatus::kOk);  // the folder, with "a" in it
  ASSERT_EQ(fs_->MakeDir("dir"), IoStatus::kOk);
  ASSERT_EQ(fs_->MakeDir("dir\\a"), IoStatus::kOk);
  // This must land in the new "dir\\a", not in the moved one that a stale handle would reach.
  ASSERT_EQ(write("dir\\a\\two.txt", "2"), IoStatus::kOk);
  ASSERT_EQ(fs_->RemoveFile("moved\\a\\one.txt"), IoStatus::kOk);
  // Removing and remaking "moved\\a" gives a second folder of that name. "three.txt" must go into
  // the new one.
  ASSERT_EQ(fs_->RemoveDir("moved\\a"), IoStatus::kOk);
  ASSERT_EQ(fs_->MakeDir("moved\\a"), IoStatus::kOk);
  ASSERT_EQ(write("moved\\a\\three.txt", "3"), IoStatus::kOk);
  olk::EntryInfo info;
  // one.txt moved away with the old folder and was then removed, so the new "dir\\a" must not show
  // it.
  EXPECT_EQ(fs_->Stat("dir\\a\\one.txt", &info), IoStatus::kOk);
  EXPECT_EQ(info.type, EntryType::kNone);
  const Tree after = olktest::ReadTree(root_);
  EXPECT_EQ(after.at("dir\\a\\two.txt"), "2");
  EXPECT_EQ(after.at("moved\\a\\three.txt"), "3");
  // Either of these would show a file written through a folder the layer remembered from before
  // the move or removal.
  EXPECT_EQ(after.count("moved\\a\\two.txt"), 0u);
  EXPECT_EQ(after.count("dir\\a\\three.txt"), 0u);
}

// A pipe planted in the client must not hang the engine.
TEST_F(FileLayerLinks, OpeningAPipeDoesNotBlock) {
  // Plain open of a FIFO for reading waits for a writer. The layer must instead fail with kIoError
  // and return.
  ASSERT_EQ(mkfifo((root_ + "/pipe").c_str(), 0644), 0);
  std::unique_ptr<olk::File> f;
  EXPECT_EQ(fs_->OpenRead("pipe", &f), IoStatus::kIoError);
  olk::EntryInfo info;
  EXPECT_EQ(fs_->Stat("pipe", &info), IoStatus::kOk);
  // Stat reports the pipe as kOther without opening it.
  EXPECT_EQ(info.type, EntryType::kOther);
}

// ----- the same, through `olkpack apply` -----

std::string Quote(const std::string& arg) {
  // Wraps the argument in single quotes for the shell. Each embedded quote becomes '\'' (close,
  // escaped quote, reopen), so it's becomes 'it'\''s'.
  std::string q = "'";
  for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs olkpack; its standard error goes to `*err` when given.
int Olkpack(const std::vector<std::string>& args, std::string* err = nullptr) {
  std::string command = Quote(OLKPACK_PATH);
  for (const std::string& a : args) command += " " + Quote(a);
  // mkstemp replaces the Xs with a unique name and creates the file. Only the name is used: the
  // shell redirects standard error into it, and standard output is discarded.
  char err_path[] = "/tmp/olkpack-err-XXXXXX";
  const int fd = mkstemp(err_path);
  close(fd);
  command += " >/dev/null 2>" + Quote(err_path);
  int raw = std::system(command.c_str());
  if (err) {
    std::ifstream in(err_path);
    err->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  unlink(err_path);
  // system returns a wait status. The exit code is reported when olkpack exited normally, and -1
  // when it was stopped by a signal.
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

TEST(ApplyWithLinks, NothingOutsideTheClientIsTouched) {
  // Between the builds, a.pak and game.exe change, gone.pak goes and new.pak arrives. docs stays
  // the same, so a patch from old to new writes below "data" and the top but not below "docs".
  const Tree old_build = {{"game.exe", std::string(400, 'g')},
                          {"data", kDir},
                          {"data\\a.pak", std::string(300, 'a')},
                          {"data\\gone.pak", "gone"},
                          {"docs", kDir},
                          {"docs\\readme.txt", "hello"}};
  Tree new_build = old_build;
  new_build["data\\a.pak"] = std::string(200, 'a') + std::string(150, 'b');
  new_build.erase("data\\gone.pak");
  new_build["data\\new.pak"] = "new";
  new_build["game.exe"] = std::string(400, 'h');

  const struct {
    const char* name;
    const char* link;    // replaced by a link to the other folder
    Tree other;          // what the other folder holds
    bool patch_touches;  // whether the patch must write below the link
  } cases[] = {
      {"staging folder is a link", ".olkpatch", {{"precious.doc", "one"}, {"sub", kDir}, {"sub\\x.doc", "two"}}, true},
      {"client folder is a link",
       "data",
       {{"a.pak", old_build.at("data\\a.pak")}, {"gone.pak", "gone"}},
       true},
      {"untouched folder is a link", "docs", {{"readme.txt", "hello"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    olktest::TempDir tmp;
    olktest::WriteTree(tmp.Sub("old"), old_build);
    olktest::WriteTree(tmp.Sub("new"), new_build);
    ASSERT_EQ(Olkpack({"diff", tmp.Sub("old"), tmp.Sub("new"), "-o", tmp.Sub("p.pat"), "--quiet"}), 0);

    const std::string client = tmp.Sub("client"), other = tmp.Sub("other");
    Tree installed = old_build;
    // Drops the linked entry and everything below it. The prefix test compares the name plus a
    // backslash: for "data" it removes "data", "data\\a.pak" and "data\\gone.pak" but keeps
    // "docs". For ".olkpatch" nothing in the old build matches.
    for (auto it = installed.begin(); it != installed.end();) {
      const std::string& p = it->first;
      it = p == c.link || p.compare(0, strlen(c.link) + 1, std::string(c.link) + "\\") == 0 ? installed.erase(it)
                                                                                              : std::next(it);
    }
    olktest::WriteTree(client, installed);
    olktest::WriteTree(other, c.other);
    // The link takes the removed entry's place, pointing at a folder outside the client whose
    // contents c.other gives.
    Link(other, client + "/" + c.link);

    std::string err;
    const int status = Olkpack({"apply", client, tmp.Sub("p.pat"), "--no-sync"}, &err);
    // In every case the folder behind the link is untouched and the link is still a link.
    EXPECT_EQ(olktest::ReadTree(other), c.other);
    EXPECT_TRUE(IsLink(client + "/" + c.link));
    if (c.patch_touches) {
      // Stopped before anything changed, with a line that names the link.
      EXPECT_EQ(status, 18) << err;
      EXPECT_NE(err.find(std::string(c.link) + " in the client's folder is a link"), std::string::npos) << err;
      // The link's own entry is dropped before comparing, so the rest of the client must equal
      // what was installed.
      Tree after = olktest::ReadTree(client);
      after.erase(c.link);
      EXPECT_EQ(after, installed);
    } else {
      EXPECT_EQ(status, 0);
      // The expected tree is the new build without the linked folder and the entries the other
      // folder holds below it. For "docs" that removes "docs" and "docs\\readme.txt".
      Tree after = olktest::ReadTree(client), expected = new_build;
      after.erase(c.link);
      for (const auto& e : olktest::ReadTree(other)) expected.erase(std::string(c.link) + "\\" + e.first);
      expected.erase(c.link);
      EXPECT_EQ(after, expected);
    }
  }
}

// ----- a change asked about without making it -----

// Sets chattr's marks on `path` (0 clears them); false where this process
// or the volume cannot.
bool Mark(const std::string& path, int marks) {
  // A read-only open works on folders as well as files, and the flag ioctls accept both.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  // Both marks are cleared and then the requested ones are set, so Mark(path, 0) removes either.
  // Other flags are kept as read.
  flags = (flags & ~(FS_IMMUTABLE_FL | FS_APPEND_FL)) | marks;
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return ok;
}

// Runs `body` with the effective ids of the user "nobody", then switches
// back.
template <typename Body>
void AsNobody(Body&& body) {
  // The group is changed first, while the effective user is still root. On the way back the user
  // is restored first, so that setegid is permitted again.
  ASSERT_EQ(setegid(65534), 0);
  ASSERT_EQ(seteuid(65534), 0);
  body();
  ASSERT_EQ(seteuid(0), 0);
  ASSERT_EQ(setegid(0), 0);
}

// The probe gives what the change itself then gives, and changes nothing:
// with chattr's marks, another volume mounted on a folder, and folder
// permissions for a user other than root (and for root, whom they do not
// stop).
TEST(ChangeProbe, AnswersAsTheChangeWould) {
  using olk::Change;
  // Each value indexes missing[] below. kNothing's slot is never filled, so those cases always
  // run.
  enum Needs { kNothing, kMarks, kMounts, kRoot, kOtherUser };
  struct Case {
    const char* name;
    Needs needs;
    std::function<void(const std::string& root)> set_up;
    const char* path;
    Change change;
    IoStatus expected;
  };
  auto mark = [](const char* rel, int marks) {
    return [=](const std::string& root) { ASSERT_TRUE(Mark(root + "/" + rel, marks)) << rel; };
  };
  // The tmpfs is mounted over "mnt" and f.txt written before any remount. A read-only volume
  // therefore still holds a file to try.
  auto mount_on = [](unsigned long flags) {
    return [=](const std::string& root) {
      ASSERT_EQ(mount("none", (root + "/mnt").c_str(), "tmpfs", 0, "size=1m"), 0);
      olktest::WriteTree(root + "/mnt", {{"f.txt", "on another volume"}});
      if (flags) {
        ASSERT_EQ(mount(nullptr, (root + "/mnt").c_str(), nullptr, MS_REMOUNT | flags, nullptr), 0);
      }
    };
  };
  // With own set, nobody owns the client's folders and f.txt, as a player owns their install.
  // "stage" is always given to nobody so moves into or out of it are allowed. With 01777 and own
  // unset, data and f.txt stay root's, so the sticky bit stops nobody from moving f.txt but not
  // from adding a file.
  auto chmod_at = [](const char* rel, mode_t mode, bool own) {
    return [=](const std::string& root) {
      if (own) {  // the other user owns the client, as a player owns theirs
        for (const char* p : {"", "/data", "/data/f.txt", "/empty", "/stage", "/stage/arriving"})
          ASSERT_EQ(chown((root + p).c_str(), 65534, 65534), 0) << p;
      }
      ASSERT_EQ(chown((root + "/stage").c_str(), 65534, 65534), 0);
      ASSERT_EQ(chmod((root + "/" + rel).c_str(), mode), 0);
    };
  };
  // Moves into or out of "mnt" cross a mount point and so cannot be a rename, giving kIoError.
  // Making a folder there stays on one volume. An append-only folder takes new entries but gives
  // none up.
  const Case cases[] = {
      {"a file moves out", kNothing, nullptr, "data\\f.txt", Change::kMoveOut, IoStatus::kOk},
      {"a folder takes a file", kNothing, nullptr, "data", Change::kMoveIn, IoStatus::kOk},
      {"a folder takes a folder", kNothing, nullptr, "data", Change::kMakeIn, IoStatus::kOk},
      {"an empty folder goes", kNothing, nullptr, "empty", Change::kRemoveDir, IoStatus::kOk},
      {"the client's folder takes a folder", kNothing, nullptr, "", Change::kMakeIn, IoStatus::kOk},
      {"a file marked unchangeable", kMarks, mark("data/f.txt", FS_IMMUTABLE_FL), "data\\f.txt", Change::kMoveOut,
       IoStatus::kAccessDenied},
      {"a file marked append-only", kMarks, mark("data/f.txt", FS_APPEND_FL), "data\\f.txt", Change::kMoveOut,
       IoStatus::kAccessDenied},
      {"a file in a folder marked unchangeable", kMarks, mark("data", FS_IMMUTABLE_FL), "data\\f.txt",
       Change::kMoveOut, IoStatus::kAccessDenied},
      {"a folder marked unchangeable takes no file", kMarks, mark("data", FS_IMMUTABLE_FL), "data", Change::kMoveIn,
       IoStatus::kAccessDenied},
      {"a folder marked unchangeable takes no folder", kMarks, mark("data", FS_IMMUTABLE_FL), "data",
       Change::kMakeIn, IoStatus::kAccessDenied},
      {"a file in a folder marked append-only", kMarks, mark("data", FS_APPEND_FL), "data\\f.txt",
       Change::kMoveOut, IoStatus::kAccessDenied},
      {"a folder marked append-only takes a file", kMarks, mark("data", FS_APPEND_FL), "data", Change::kMoveIn,
       IoStatus::kOk},
      {"an empty folder marked unchangeable", kMarks, mark("empty", FS_IMMUTABLE_FL), "empty", Change::kRemoveDir,
       IoStatus::kAccessDenied},
      {"a file on another volume", kMounts, mount_on(0), "mnt\\f.txt", Change::kMoveOut, IoStatus::kIoError},
      {"a folder of another volume takes no file", kMounts, mount_on(0), "mnt", Change::kMoveIn,
       IoStatus::kIoError},
      {"a folder of another volume takes a folder", kMounts, mount_on(0), "mnt", Change::kMakeIn, IoStatus::kOk},
      {"a folder of a read-only volume", kMounts, mount_on(MS_RDONLY), "mnt", Change::kMakeIn,
       IoStatus::kAccessDenied},
      {"root: a folder without write permission", kRoot, chmod_at("data", 0555, false), "data\\f.txt",
       Change::kMoveOut, IoStatus::kOk},
      {"a folder without write permission: its file", kOtherUser, chmod_at("data", 0555, true), "data\\f.txt",
       Change::kMoveOut, IoStatus::kAccessDenied},
      {"a folder without write permission takes no file", kOtherUser, chmod_at("data", 0555, true), "data",
       Change::kMoveIn, IoStatus::kAccessDenied},
      {"a folder without write permission takes no folder", kOtherUser, chmod_at("data", 0555, true), "data",
       Change::kMakeIn, IoStatus::kAccessDenied},
      {"a sticky folder: someone else's file", kOtherUser, chmod_at("data", 01777, false), "data\\f.txt",
       Change::kMoveOut, IoStatus::kAccessDenied},
      {"a sticky folder takes a file", kOtherUser, chmod_at("data", 01777, false), "data", Change::kMoveIn,
       IoStatus::kOk},
  };

  // What this machine lets the test set up.
  std::string missing[5];
  {
    // Each ability is tried once in a scratch folder, and any mark and mount are undone at once. A
    // failure records why, and every case needing that ability is skipped.
    olktest::TempDir tmp;
    olktest::WriteTree(tmp.path(), {{"f", "x"}, {"mnt", kDir}});
    if (!Mark(tmp.Sub("f"), FS_IMMUTABLE_FL)) missing[kMarks] = std::string("chattr +i: ") + strerror(errno);
    Mark(tmp.Sub("f"), 0);
    if (mount("none", tmp.Sub("mnt").c_str(), "tmpfs", 0, "size=1m") != 0)
      missing[kMounts] = std::string("mount: ") + strerror(errno);
    else
      umount2(tmp.Sub("mnt").c_str(), MNT_DETACH);
    // Without root, neither the root cases nor the switch to nobody can run.
    if (geteuid() != 0) missing[kRoot] = missing[kOtherUser] = "not run as root";
  }

  // Skipped cases are gathered so the others still run. The skip at the end reports them without
  // undoing failures already recorded.
  std::string skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!missing[c.needs].empty()) {
      skipped += std::string("\n  ") + c.name + ": " + missing[c.needs];
      continue;
    }
    olktest::TempDir tmp;
    // Opens the scratch folder to all users so nobody can reach the client below it.
    chmod(tmp.path().c_str(), 0755);
    const std::string root = tmp.Sub("client");
    olktest::WriteTree(root, {{"data", kDir}, {"data\\f.txt", "old"}, {"empty", kDir}, {"mnt", kDir},
                              {"stage", kDir}, {"stage\\arriving", "new"}});
    if (c.set_up) c.set_up(root);
    IoStatus probed = IoStatus::kIoError, changed = IoStatus::kIoError;
    Tree before, after;
    // The file system is made inside run, so in the kOtherUser cases it is made and used under
    // nobody's ids. The tree is read around the probe to show that the probe itself changed
    // nothing.
    auto run = [&] {
      std::unique_ptr<olk::FileSystem> fs = olk::NewNativeFileSystem(root);
      before = olktest::ReadTree(root);
      probed = fs->ProbeChange(c.path, c.change);
      after = olktest::ReadTree(root);
      const std::string path = c.path;
      switch (c.change) {
        // Each change does what its probe asks about. kMoveOut renames the path into "stage".
        // kMoveIn moves "stage\\arriving" into the path. kMakeIn makes "made" below the path, or
        // at the top for "". kRemoveDir removes the path.
        case Change::kMoveOut: changed = fs->Rename(path, "stage\\moved"); break;
        case Change::kMoveIn: changed = fs->Rename("stage\\arriving", path + "\\arrived"); break;
        case Change::kMakeIn: changed = fs->MakeDir(path.empty() ? "made" : path + "\\made"); break;
        case Change::kRemoveDir: changed = fs->RemoveDir(path); break;
      }
    };
    if (c.needs == kOtherUser)
      AsNobody(run);
    else
      run();
    EXPECT_EQ(after, before);
    EXPECT_EQ(probed, changed);
    EXPECT_EQ(changed, c.expected);
    // Marks are cleared and any mount detached so the temporary folder can be removed. Both
    // results are ignored, since most cases set neither.
    for (const char* p : {"data/f.txt", "data", "empty"}) Mark(root + "/" + p, 0);
    umount2((root + "/mnt").c_str(), MNT_DETACH);
  }
  if (!skipped.empty()) GTEST_SKIP() << "cases this machine cannot set up:" << skipped;
}

// The names and kinds of the entries at the top of `root` (where the lock
// file is), without reading any.
std::string TopEntries(const std::string& root) {
  std::vector<std::string> names;
  DIR* d = opendir(root.c_str());
  while (struct dirent* e = d ? readdir(d) : nullptr) {
    struct stat st;
    if (lstat((root + "/" + e->d_name).c_str(), &st) == 0) names.push_back(e->d_name + std::to_string(st.st_mode));
  }
  if (d) closedir(d);
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& n : names) out += n + "\n";
  return out;
}

// The probe of the folder's lock finds what LockRoot() would, and makes
// no lock file.
TEST(ChangeProbe, LockAnswersAsLockRootWould) {
  const struct {
    const char* name;
    std::function<void(const std::string& root)> set_up;
    bool hold;  // another engine holds the lock meanwhile
    IoStatus expected;
  } cases[] = {
      {"no lock file", nullptr, false, IoStatus::kOk},
      {"a lock file left by a power cut", [](const std::string& r) { olktest::WriteTree(r, {{".olkpatch.lock", ""}}); },
       false, IoStatus::kOk},
      {"held by another engine", nullptr, true, IoStatus::kInUse},
      {"a folder of that name", [](const std::string& r) { olktest::WriteTree(r, {{".olkpatch.lock", kDir}}); }, false,
       IoStatus::kIsDirectory},
      {"a link of that name", [](const std::string& r) { Link(r + "/elsewhere", r + "/.olkpatch.lock"); }, false,
       IoStatus::kLink},
      {"a pipe of that name", [](const std::string& r) { ASSERT_EQ(mkfifo((r + "/.olkpatch.lock").c_str(), 0600), 0); },
       false, IoStatus::kIoError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    olktest::TempDir tmp;
    const std::string root = tmp.Sub("client");
    olktest::WriteTree(root, {{"game.exe", "x"}});
    if (c.set_up) c.set_up(root);
    // A separate file system over the same root takes the lock when a case asks for it. held keeps
    // that lock until the case ends.
    std::unique_ptr<olk::FileSystem> holder = olk::NewNativeFileSystem(root);
    std::unique_ptr<olk::FolderLock> held;
    if (c.hold) {
      ASSERT_EQ(holder->LockRoot(0, &held), IoStatus::kOk);
    }
    std::unique_ptr<olk::FileSystem> fs = olk::NewNativeFileSystem(root);
    // The top of the root is compared around the probe, which must leave no lock file behind.
    const std::string before = TopEntries(root);
    const IoStatus probed = fs->ProbeLock();
    EXPECT_EQ(TopEntries(root), before);
    std::unique_ptr<olk::FolderLock> lock;
    // The real lock must give the probe's answer. In the held case both give kInUse.
    EXPECT_EQ(fs->LockRoot(0, &lock), probed);
    EXPECT_EQ(probed, c.expected);
  }
}

// ----- another program holding a file for a moment -----

// A file held by another program until `held_ms` on a fake clock that the
// pauses advance; the operation fails with `while_held` until then.
TEST(LockRetry, WaitsAboutTwoSecondsForAFileToBeLetGo) {
  const struct {
    const char* name;
    uint32_t held_ms;
    IoStatus while_held, after;
    IoStatus expected;
    int attempts;  // -1: not checked
  } cases[] = {
      {"free at once", 0, IoStatus::kInUse, IoStatus::kOk, IoStatus::kOk, 1},
      {"scanner for 0.3 s", 300, IoStatus::kInUse, IoStatus::kOk, IoStatus::kOk, -1},
      {"indexer for 1.5 s, access denied", 1500, IoStatus::kAccessDenied, IoStatus::kOk, IoStatus::kOk, -1},
      {"running client", 60000, IoStatus::kInUse, IoStatus::kOk, IoStatus::kInUse, 10},
      {"denied for good", 60000, IoStatus::kAccessDenied, IoStatus::kOk, IoStatus::kInUse, 10},
      {"gone once let go", 100, IoStatus::kInUse, IoStatus::kNotFound, IoStatus::kNotFound, -1},
      {"other errors at once", 60000, IoStatus::kDiskFull, IoStatus::kOk, IoStatus::kDiskFull, 1},
      {"links at once", 60000, IoStatus::kLink, IoStatus::kOk, IoStatus::kLink, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // now is a fake clock. The operation answers while_held until now reaches held_ms, and each
    // pause the retry asks for moves the clock forward by that many milliseconds.
    uint64_t now = 0;
    int attempts = 0;
    IoStatus s = olk::RetryWhileLocked(
        [&] {
          ++attempts;
          return now < c.held_ms ? c.while_held : c.after;
        },
        [&](uint32_t ms) { now += ms; });
    EXPECT_EQ(s, c.expected);
    if (c.attempts >= 0) {
      EXPECT_EQ(attempts, c.attempts);
    }
    if (c.expected == IoStatus::kOk || c.after == IoStatus::kNotFound) {
      EXPECT_GE(now, c.held_ms);
      // The retry stops soon after the file is let go. For 300 ms held, now must end between 300
      // and 620.
      EXPECT_LE(now, c.held_ms * 2 + 20);  // let go soon after it was free
    }
    if (c.expected == IoStatus::kInUse) {
      // In the cases that give up, the total paused time must fall between 1.5 and 2.5 seconds. In
      // those cases it is reached in 10 attempts.
      EXPECT_GE(now, 1500u);  // about two seconds, not more
      EXPECT_LE(now, 2500u);
    }
  }
}

}  // namespace
