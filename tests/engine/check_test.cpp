// The pre-flight check alone: every problem an apply would meet, the
// result it would give, and nothing touched.
#include <gtest/gtest.h>

#include <set>

#include "journal.h"
#include "mem_fs.h"

using olk::IoStatus;
using olktest::kDir;
using olktest::MemFs;
using olktest::Tree;

namespace {

// Letters, so that a tree that differs reads in a failure.
std::string Text(size_t n, unsigned seed) {
  // Letters from the seed and the index, so each seed gives its own text; for seed 1, s[0] is 'a'
  // + 2654435761 % 26 = 'a' + 3 = 'd'.
  std::string s(n, 'a');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (seed * 2654435761u + i * i * 40503u + i) % 26);
  return s;
}

// The part before the last backslash: "data\\d.bin" gives "data", and a name with no backslash
// gives "", the client's folder itself.
std::string ParentOf(const std::string& p) {
  const size_t cut = p.rfind('\\');
  return cut == std::string::npos ? std::string() : p.substr(0, cut);
}

// A folder in memory whose files and folders may be fixed, as chattr +i
// fixes them: a fixed file never leaves its folder, a fixed folder takes
// no entries and lets none go. Another engine may hold its lock. Its
// probes answer as its changes do.
class GuardedFs : public olk::FileSystem {
 public:
  // Keeps only a pointer to `base`, which must outlive this wrapper; every file and folder lives
  // in `base`.
  explicit GuardedFs(MemFs* base) : base_(base) {}
  // Paths fixed by a test; "" fixes the top folder, since ParentOf gives "" for any name there.
  std::set<std::string> fixed;
  bool lock_held = false;

  // Reads and listings pass straight through: fixing blocks only changes, so a check can still
  // read every fixed file.
  IoStatus Stat(const std::string& p, olk::EntryInfo* i) override { return base_->Stat(p, i); }
  IoStatus OpenRead(const std::string& p, std::unique_ptr<olk::File>* f) override { return base_->OpenRead(p, f); }
  // A new entry needs a parent folder that takes entries.
  IoStatus CreateNew(const std::string& p, std::unique_ptr<olk::File>* f) override {
    return Takes(ParentOf(p)) ? base_->CreateNew(p, f) : IoStatus::kAccessDenied;
  }
  // A rename needs both ends: the source must be able to leave, and the target's folder must take
  // it.
  IoStatus Rename(const std::string& from, const std::string& to) override {
    return Leaves(from) && Takes(ParentOf(to)) ? base_->Rename(from, to) : IoStatus::kAccessDenied;
  }
  // Only the target is checked, since a link leaves the source where it is.
  IoStatus LinkFile(const std::string& from, const std::string& to) override {
    return Takes(ParentOf(to)) ? base_->LinkFile(from, to) : IoStatus::kAccessDenied;
  }
  IoStatus RemoveFile(const std::string& p) override {
    return Leaves(p) ? base_->RemoveFile(p) : IoStatus::kAccessDenied;
  }
  IoStatus MakeDir(const std::string& p) override {
    return Takes(ParentOf(p)) ? base_->MakeDir(p) : IoStatus::kAccessDenied;
  }
  IoStatus RemoveDir(const std::string& p) override {
    return Leaves(p) ? base_->RemoveDir(p) : IoStatus::kAccessDenied;
  }
  IoStatus List(const std::string& p, std::vector<olk::DirEntry>* out) override { return base_->List(p, out); }
  IoStatus FreeSpace(uint64_t* bytes) override { return base_->FreeSpace(bytes); }
  IoStatus SyncDir(const std::string& p) override { return base_->SyncDir(p); }
  // No lock object is ever handed out: `out` is reset even on kOk, so callers get a null lock
  // either way.
  IoStatus LockRoot(uint32_t, std::unique_ptr<olk::FolderLock>* out) override {
    out->reset();
    return lock_held ? IoStatus::kInUse : IoStatus::kOk;
  }
  IoStatus ProbeLock() override { return lock_held ? IoStatus::kInUse : IoStatus::kOk; }
  // Moves out and folder removals are checked as leaving `p`; every other change is checked with
  // `p` itself as the folder that must take entries.
  IoStatus ProbeChange(const std::string& p, olk::Change change) override {
    const bool leaves = change == olk::Change::kMoveOut || change == olk::Change::kRemoveDir;
    return (leaves ? Leaves(p) : Takes(p)) ? IoStatus::kOk : IoStatus::kAccessDenied;
  }

 private:
  bool Takes(const std::string& folder) const { return !fixed.count(folder); }
  // An entry may leave only if neither it nor its folder is fixed.
  bool Leaves(const std::string& p) const { return !fixed.count(p) && !fixed.count(ParentOf(p)); }
  MemFs* base_;
};

TEST(CheckPatch, ListsEveryProblemWithTheApplysResultAndTouchesNothing) {
  const Tree from = {{"a.dll", std::string(5000, 'a')}, {"b.dat", std::string(3000, 'b')},
                     {"c.ini", "build=1\r\n"},           {"keep.txt", "keep"},
                     {"data", kDir},                     {"data\\d.bin", std::string(100, 'd')}};
  // Four files change and one is added, which is the five files_to_write checked below.
  Tree to = from;
  to["a.dll"][10] = 'x';
  to["b.dat"][20] = 'y';
  to["c.ini"] = "build=2\r\n";
  to["data\\d.bin"] = "new d";
  to["new.txt"] = "new";
  const std::vector<uint8_t> patch = olktest::MakePatch(from, to);

  struct Case {
    const char* name;
    std::function<void(MemFs*)> spoil;
    olk::Result expected;
    // Compared after sorting, so the order given here only has to match sorted order.
    std::vector<std::string> paths;  // the findings, in the apply's order
  };
  const Case cases[] = {
      {"a folder that takes the patch", [](MemFs*) {}, olk::Result::kOk, {}},
      {"one changed, one missing, one locked",
       [](MemFs* fs) {
         std::unique_ptr<olk::File> f;
         // b.dat goes missing, and c.ini comes back with other text, so it no longer matches the
         // old build.
         fs->RemoveFile("b.dat");
         fs->RemoveFile("c.ini");
         fs->CreateNew("c.ini", &f);
         f->Write("build=7\r\n", 9);
         // a.dll is the fail_path, the locked file of the case's name; the expected result is
         // kFileInUse even though other files mismatch.
         fs->fail_path = "a.dll";
       },
       olk::Result::kFileInUse,
       {"a.dll", "b.dat", "c.ini"}},
      {"a folder in the way of a new file",
       [](MemFs* fs) { fs->MakeDir("new.txt"); },
       olk::Result::kCannotCreate,
       {"new.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemFs fs(from);
    c.spoil(&fs);
    // Snapshot taken after spoiling, so the comparison below shows whether the check itself
    // changed anything.
    const Tree before = fs.ToTree();
    olktest::MemFile file(patch);
    olk::CheckReport report;
    EXPECT_EQ(olk::CheckPatch(fs, file, nullptr, &report), c.expected);
    EXPECT_EQ(report.result, c.expected);
    std::vector<std::string> paths;
    for (const auto& f : report.findings) paths.push_back(f.path);
    // The report's order is not compared, only which paths were found.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, c.paths);
    EXPECT_EQ(fs.ToTree(), before);
    // The apply gives the same result.
    olktest::MemFile again(patch);
    // The apply runs on the same tree the check just saw, so its result must match the check's.
    EXPECT_EQ(olk::ApplyPatch(fs, again, olk::ApplyOptions()), c.expected);
    if (c.expected == olk::Result::kOk) {
      // a.dll, b.dat, c.ini, data\\d.bin and new.txt.
      EXPECT_EQ(report.files_to_write, 5u);
    }
  }
}

// Whatever stands in the way of an apply, the check finds it read-only and
// ends with the code the apply then ends with: files and folders that
// cannot be changed, the folder's lock held, the staging folder's name
// taken, a folder that cannot give way to a file, a new name taken by a
// file of the player's in another case, a folder already patched, and
// the leftovers of an interrupted run, which the apply resolves first.
TEST(CheckPatch, EndsAsTheApplyEnds) {
  const Tree from = {{"olk.exe", Text(6000, 1)},
                     {"Readme.txt", Text(3000, 2)},
                     {"gone.txt", "bye"},
                     {"keep.txt", "keep"},
                     {"data", kDir},
                     {"data\\d.bin", Text(5000, 3)},
                     {"X", kDir},
                     {"X\\a.txt", "a"},
                     {"X\\sub", kDir},
                     {"X\\sub\\b.txt", "b"}};
  Tree to = from;
  to["olk.exe"][100] ^= 1;
  to["data\\d.bin"] += "more";
  to.erase("gone.txt");
  to["README.txt"] = to["Readme.txt"];  // renamed in case only
  to.erase("Readme.txt");
  // The whole X tree goes, and X comes back as a file, so the folder must give way to a file.
  for (const char* p : {"X", "X\\a.txt", "X\\sub", "X\\sub\\b.txt"}) to.erase(p);
  to["X"] = "a file now";
  to["new"] = kDir;
  to["new\\n.txt"] = "new";
  const std::vector<uint8_t> patch = olktest::MakePatch(from, to);

  // A run of the patch killed at points of its commit, or before it.
  std::vector<olktest::DiskOp> ops;
  {
    // A full apply of the patch, recorded op by op, from which the interrupted runs below are
    // rebuilt.
    MemFs fs(from);
    fs.record = &ops;
    olktest::MemFile file(patch);
    ASSERT_EQ(olk::ApplyPatch(fs, file, olk::ApplyOptions()), olk::Result::kOk);
  }
  size_t journal_at = 0, committed_at = 0;
  // If a rename happens more than once, the last one found wins for both indexes.
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].kind == olktest::DiskOp::kRename && ops[i].path2 == olk::StagingPath(olk::kJournalName)) journal_at = i;
    if (ops[i].kind == olktest::DiskOp::kRename && ops[i].path2 == olk::StagingPath(olk::kCommittedName))
      committed_at = i;
  }
  // Leaves room so that journal_at + 3, the midpoint and committed_at are distinct cuts strictly
  // inside the commit.
  ASSERT_LT(journal_at + 4, committed_at);
  auto killed_at = [&](size_t cut) {
    // Captures `ops` and `from` by reference, so these spoilers are valid only while the test's
    // locals live; the whole tree is replaced by the disk as left after `cut` ops.
    return [&ops, &from, cut](MemFs* fs, GuardedFs*) {
      olktest::Cut power_cut;
      power_cut.count = cut;
      *fs = olktest::DiskAfterCut(MemFs(from), ops, power_cut);
    };
  };
  auto write = [](const std::string& path, const std::string& bytes) {
    return [=](MemFs* fs, GuardedFs*) {
      // Removed first so that CreateNew, which takes only new names, also works over an existing
      // file.
      fs->RemoveFile(path);
      std::unique_ptr<olk::File> f;
      ASSERT_EQ(fs->CreateNew(path, &f), IoStatus::kOk) << path;
      f->Write(bytes.data(), bytes.size());
    };
  };
  auto fix = [](const std::string& path) { return [=](MemFs*, GuardedFs* g) { g->fixed.insert(path); }; };
  // Runs `a` then `b`; the order matters, because killed_at and MemFs(to) replace the whole tree
  // and would undo an earlier write.
  auto both = [](std::function<void(MemFs*, GuardedFs*)> a, std::function<void(MemFs*, GuardedFs*)> b) {
    return [=](MemFs* fs, GuardedFs* g) {
      a(fs, g);
      b(fs, g);
    };
  };

  const struct {
    const char* name;
    std::function<void(MemFs*, GuardedFs*)> spoil;
    olk::Result expected;
    // Whether the report says the folder already holds the new build.
    bool up_to_date;
  } cases[] = {
      {"the old build", nullptr, olk::Result::kOk, false},
      {"already the new build", [&](MemFs* fs, GuardedFs*) { *fs = MemFs(to); }, olk::Result::kOk, true},
      {"a file to remove is fixed", fix("gone.txt"), olk::Result::kFileInUse, false},
      {"a file to change is fixed", fix("olk.exe"), olk::Result::kFileInUse, false},
      {"the folder of a file to change is fixed", fix("data"), olk::Result::kFileInUse, false},
      {"the client's folder is fixed", fix(""), olk::Result::kFileInUse, false},
      {"a file changed by the player comes before a fixed one", both(write("data\\d.bin", "mine"), fix("olk.exe")),
       olk::Result::kOldFileMismatch, false},
      {"another engine holds the lock", [](MemFs*, GuardedFs* g) { g->lock_held = true; }, olk::Result::kFileInUse,
       false},
      {"another engine holds the lock of a patched folder",
       [&](MemFs* fs, GuardedFs* g) {
         *fs = MemFs(to);
         // Even a folder already patched must report the held lock, and it is then not reported as
         // up to date.
         g->lock_held = true;
       },
       olk::Result::kFileInUse, false},
      {".olkpatch is a file", write(".olkpatch", "not the engine's"), olk::Result::kCannotCreate, false},
      {".olkpatch is a file in a patched folder",
       both([&](MemFs* fs, GuardedFs*) { *fs = MemFs(to); }, write(".olkpatch", "x")), olk::Result::kOk, true},
      {"a file of the player's in a folder that becomes a file", write("X\\sub\\mine.txt", "mine"),
       olk::Result::kCannotCreate, false},
      {"a README.txt of the player's beside Readme.txt", write("README.txt", "mine"), olk::Result::kCannotCreate,
       false},
      {"staged, not yet committed", killed_at(journal_at), olk::Result::kOk, false},
      {"killed early in the commit", killed_at(journal_at + 3), olk::Result::kOk, false},
      {"killed in the middle of the commit", killed_at((journal_at + committed_at) / 2), olk::Result::kOk, false},
      {"killed just before the commit point", killed_at(committed_at), olk::Result::kOk, false},
      {"killed just after the commit point", killed_at(committed_at + 1), olk::Result::kOk, true},
      {"killed in the commit, the record damaged",
       both(killed_at((journal_at + committed_at) / 2), write(olk::StagingPath(olk::kJournalName), "garbage")),
       olk::Result::kOldFileMismatch, false},
      {"killed in the commit, the record gone",
       both(killed_at((journal_at + committed_at) / 2),
            [](MemFs* fs, GuardedFs*) { fs->RemoveFile(olk::StagingPath(olk::kJournalName)); }),
       olk::Result::kOldFileMismatch, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemFs fs(from);
    GuardedFs guarded(&fs);
    // A null spoiler leaves the untouched old build.
    if (c.spoil) c.spoil(&fs, &guarded);
    const Tree before = fs.ToTree();
    olktest::MemFile file(patch);
    olk::CheckReport report;
    // Checked through the guard so that fixed paths and the held lock are seen.
    EXPECT_EQ(olk::CheckPatch(guarded, file, nullptr, &report), c.expected);
    EXPECT_EQ(report.up_to_date, c.up_to_date);
    // An interrupted run is reported exactly when a .olkpatch folder was there; a file of that
    // name does not count.
    EXPECT_EQ(report.interrupted_run, before.count(".olkpatch") && before.at(".olkpatch") == kDir);
    EXPECT_EQ(fs.ToTree(), before);
    olktest::MemFile again(patch);
    // Compared with the check's own result, which the line above has already held to the case's
    // expected result.
    EXPECT_EQ(olk::ApplyPatch(guarded, again, olk::ApplyOptions()), report.result);
    if (report.result == olk::Result::kOk) {
      Tree expected = to;
      // A .olkpatch file of the player's is left in place by a successful apply.
      if (before.count(".olkpatch") && before.at(".olkpatch") != kDir) expected[".olkpatch"] = before.at(".olkpatch");
      EXPECT_EQ(fs.ToTree(), expected);  // a file of that name is the player's, and stays
    } else {
      // A failed apply must leave every file and folder as the spoiler left them.
      EXPECT_EQ(fs.ToTree(), before);
    }
  }
}

}  // namespace
