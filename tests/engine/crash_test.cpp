// Power cuts at every step of an apply, of the recovery after one, and of
// a commit that fails and rolls back.
//
// A run on an in-memory install folder (mem_fs.h) records every change,
// flush and folder sync. For every point of that record the disk is rebuilt
// as a power cut there could leave it:
//   ordered: every change up to the point survives; the data written since
//            a file's last flush is kept, zeroed or cut back, for every
//            file at once, and zeroed for each such file alone;
//   weak:    besides, the changes that their folders' syncs have not yet
//            made durable are lost: all of them, each one alone, all but
//            one, and a few mixed subsets.
// On each such disk, recovery alone (what the next run does first) must
// leave exactly the old build or exactly the new one, with no staging
// folder; then a full apply must give the new build. Recovery is recorded
// too, on every disk it has work on, and cut the same way: the run after
// must resolve that as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "commit.h"
#include "engine_test_support.h"
#include "journal.h"
#include "mem_fs.h"
#include "patch_format.h"

using olktest::Cut;
using olktest::DiskOp;
using olktest::kDir;
using olktest::LostData;
using olktest::MemFs;
using olktest::Tree;

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OLK_CRASH_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(OLK_CRASH_SANITIZED)
// Under the sanitizers every step costs tens of times as much: check one
// crash point in 16 there; the plain build checks them all.
constexpr size_t kPointStride = 16;
#else
constexpr size_t kPointStride = 1;
#endif

// OLK_CRASH_SWEEP=full: every pending change lost alone and kept alone at
// every point, and recovery cut on every disk it has work on.
bool FullSweep() {
  const char* v = std::getenv("OLK_CRASH_SWEEP");
  return v && std::string(v) == "full";
}


std::string Bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

// A client of a couple of hundred small files in nested folders, and its
// next build with every kind of change: changed, added and removed files
// and folders, a file that becomes a folder and a folder that becomes a
// file, and a file renamed into another folder (added as a copy of an old
// file that the patch removes, staged as a second name of it).
Tree OldBuild() {
  Tree t;
  for (int d = 0; d < 6; ++d) {
    const std::string dir = "data" + std::to_string(d);
    t[dir] = kDir;
    t[dir + "\\sub"] = kDir;
    for (int f = 0; f < 24; ++f) t[dir + "\\f" + std::to_string(f) + ".bin"] = Bytes(200 + 37 * f, d * 100 + f);
    for (int f = 0; f < 8; ++f) t[dir + "\\sub\\g" + std::to_string(f) + ".txt"] = Bytes(90 + f, d * 1000 + f);
  }
  t["olk.exe"] = Bytes(6000, 1);
  t["becomes_folder"] = "a file today";
  t["becomes_file"] = kDir;
  t["becomes_file\\inside.txt"] = "goes away";
  t["old_folder"] = kDir;
  t["old_folder\\a.txt"] = "old a";
  t["old_folder\\deep"] = kDir;
  t["old_folder\\deep\\b.txt"] = "old b";
  return t;
}

Tree NewBuild() {
  Tree t = OldBuild();
  std::string exe = t["olk.exe"];
  exe.insert(3000, "new code");
  t["olk.exe"] = exe;
  for (int d = 0; d < 6; ++d) {
    const std::string dir = "data" + std::to_string(d);
    for (int f = 0; f < 24; f += 3) t[dir + "\\f" + std::to_string(f) + ".bin"][10] ^= 1;  // changed
    t.erase(dir + "\\f1.bin");                                                             // removed
    t[dir + "\\added" + std::to_string(d) + ".bin"] = Bytes(300, 5000 + d);               // added
    t[dir + "\\sub\\g2.txt"] += "more";
  }
  t["data1\\renamed.bin"] = OldBuild().at("data0\\f1.bin");  // removed above
  t.erase("becomes_folder");
  t["becomes_folder"] = kDir;
  t["becomes_folder\\now.txt"] = "a folder now";
  t.erase("becomes_file\\inside.txt");
  t["becomes_file"] = "a file now";
  t.erase("old_folder");
  t.erase("old_folder\\a.txt");
  t.erase("old_folder\\deep");
  t.erase("old_folder\\deep\\b.txt");
  t["new_folder"] = kDir;
  t["new_folder\\deep"] = kDir;
  t["new_folder\\deep\\c.txt"] = "new c";
  return t;
}

olk::Result ApplyTo(MemFs* fs, const std::vector<uint8_t>& patch, olk::ProgressCallback cb = nullptr) {
  olktest::MemFile file(patch);
  olk::ApplyOptions options;
  options.callback = cb;
  return olk::ApplyPatch(*fs, file, options);
}

std::string OpText(const DiskOp& op) {
  static const char* const kNames[] = {"create", "write", "flush", "rename", "link", "remove", "make folder",
                                       "remove folder", "sync"};
  std::string s = kNames[op.kind];
  if (op.kind == DiskOp::kWrite || op.kind == DiskOp::kFlush) return s + " file #" + std::to_string(op.file);
  s += " '" + op.path + "'";
  if (!op.path2.empty()) s += " -> '" + op.path2 + "'";
  return s;
}

// How many loss patterns of the weak model a sweep tries at each point.
enum class Patterns {
  kAllLost,          // every pending change lost at once
  kRepresentatives,  // besides, each of the first and the last change of a kind (see KindOf()) lost alone and
                     // kept alone, and a few mixed subsets
  kEvery,            // each pending change lost alone and kept alone, and the mixed subsets
};

Patterns SweepPatterns() { return FullSweep() ? Patterns::kEvery : Patterns::kRepresentatives; }

// Changes of one kind: the same operation on the same folders, between
// names of the same sort (a staged file, a backup, the journal, a name of
// the client). The engine treats them alike.
std::string KindOf(const DiskOp& op) {
  auto sort = [](const std::string& path) -> char {
    if (path.empty()) return '-';
    const std::string prefix = std::string(olk::kStagingFolder) + "\\";
    if (path.compare(0, prefix.size(), prefix) != 0) return 'c';
    return static_cast<char>('0' + static_cast<int>(olk::ClassifyStagingName(path.substr(prefix.size()))));
  };
  return std::to_string(op.kind) + ':' + std::to_string(op.dir) + ':' + std::to_string(op.dir2) + sort(op.path) +
         sort(op.path2);
}

// The disks a power cut after ops[0, count) may leave, as cuts: the
// ordered model with each fate of unflushed data, then the weak model's
// losses. `pending` and `unflushed` are what PendingChanges() and
// UnflushedFiles() say there.
std::vector<Cut> CutsAt(const std::vector<DiskOp>& ops, size_t count, const std::vector<size_t>& pending,
                        const std::vector<size_t>& unflushed, Patterns patterns, std::mt19937* rng) {
  std::vector<Cut> cuts;
  auto add = [&](std::vector<size_t> lost, LostData data, size_t only_file = Cut::kEveryFile) {
    Cut c;
    c.count = count;
    c.lost = std::move(lost);
    c.data = data;
    c.only_file = only_file;
    cuts.push_back(std::move(c));
  };
  add({}, LostData::kKept);
  if (!unflushed.empty()) {
    add({}, LostData::kZeroed);
    add({}, LostData::kCutBack);
    if (unflushed.size() > 1)
      for (size_t f : unflushed) add({}, LostData::kZeroed, f);
  }
  if (pending.empty()) return cuts;
  // The weak model loses unflushed data too.
  add(pending, LostData::kZeroed);
  if (patterns == Patterns::kAllLost || pending.size() < 2) return cuts;
  std::vector<bool> alone(pending.size(), patterns == Patterns::kEvery);
  if (patterns == Patterns::kRepresentatives) {
    std::unordered_map<std::string, std::pair<size_t, size_t>> first_last;
    for (size_t i = 0; i < pending.size(); ++i) {
      auto [it, fresh] = first_last.emplace(KindOf(ops[pending[i]]), std::make_pair(i, i));
      if (!fresh) it->second.second = i;
    }
    for (const auto& kv : first_last) alone[kv.second.first] = alone[kv.second.second] = true;
  }
  for (size_t i = 0; i < pending.size(); ++i) {
    if (!alone[i]) continue;
    add({pending[i]}, LostData::kZeroed);
    std::vector<size_t> all_but = pending;
    all_but.erase(all_but.begin() + static_cast<std::ptrdiff_t>(i));
    add(std::move(all_but), LostData::kZeroed);
  }
  for (size_t parity = 0; parity < 2; ++parity) {
    std::vector<size_t> lost;
    for (size_t i = parity; i < pending.size(); i += 2) lost.push_back(pending[i]);
    add(std::move(lost), LostData::kZeroed);
  }
  for (int k = 0; k < 3; ++k) {
    std::vector<size_t> lost;
    for (size_t i : pending)
      if ((*rng)() & 1) lost.push_back(i);
    add(std::move(lost), LostData::kZeroed);
  }
  return cuts;
}

std::string CutText(const std::vector<DiskOp>& ops, const Cut& cut, const std::vector<size_t>& pending) {
  static const char* const kData[] = {"kept", "zeroed", "cut back"};
  std::string s = "cut after " + std::to_string(cut.count) + " of " + std::to_string(ops.size()) + " ops";
  if (cut.count) s += " (last: " + OpText(ops[cut.count - 1]) + ")";
  s += ", unflushed data " + std::string(kData[static_cast<int>(cut.data)]);
  if (cut.only_file != Cut::kEveryFile) s += " for file #" + std::to_string(cut.only_file) + " alone";
  if (cut.lost.empty()) return s;
  s += ", " + std::to_string(cut.lost.size()) + " of " + std::to_string(pending.size()) + " pending changes lost";
  std::vector<size_t> kept;
  std::set_difference(pending.begin(), pending.end(), cut.lost.begin(), cut.lost.end(), std::back_inserter(kept));
  const bool name_lost = cut.lost.size() <= kept.size();
  s += name_lost ? ":" : ", kept:";
  for (size_t i : name_lost ? cut.lost : kept) s += " [" + OpText(ops[i]) + "]";
  return s;
}

// Calls `visit` with every cut of ops[from, ops.size()] (a point in
// `stride`), the key of the disk it leaves, and the replayer that can
// build that disk.
void ForEachCut(const MemFs& before, const std::vector<DiskOp>& ops, size_t from, size_t stride, Patterns patterns,
                const std::function<void(const Cut&, const std::vector<size_t>& pending, const std::string& key,
                                         olktest::CutReplayer& replayer)>& visit) {
  std::mt19937 rng(42);
  olktest::CutReplayer replayer(before, ops);
  for (size_t count = from; count <= ops.size(); count += stride) {
    const std::vector<size_t> pending = olktest::PendingChanges(ops, count);
    const std::vector<size_t> unflushed = olktest::UnflushedFiles(ops, count);
    for (const Cut& cut : CutsAt(ops, count, pending, unflushed, patterns, &rng))
      visit(cut, pending, replayer.Replay(cut), replayer);
  }
}

size_t g_disks_checked = 0;  // disks the next run was tried on (others were met before)

class CrashTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    old_ = new Tree(OldBuild());
    new_ = new Tree(NewBuild());
    patch_ = new std::vector<uint8_t>(olktest::MakePatch(*old_, *new_));
    verdicts_ = new std::unordered_map<std::string, std::string>;
  }
  static void TearDownTestSuite() {
    delete old_;
    delete new_;
    delete patch_;
    delete verdicts_;
  }

  // What the next run makes of `disk`: recovery alone must leave one whole
  // build, then an apply must give the new one. Returns a description of
  // the failure, or "". Disks met before are not checked again.
  static std::string NextRun(const std::string& key, const std::function<MemFs()>& disk) {
    auto [it, fresh] = verdicts_->emplace(key, "");
    if (fresh) {
      ++g_disks_checked;
      it->second = CheckNextRun(disk());
    }
    return it->second;
  }


  static std::string CheckNextRun(MemFs disk) {
    if (olk::RecoverInstall(disk, nullptr) != olk::Result::kOk) return "recovery failed";
    const bool is_new = disk.Holds(*new_);
    if (!is_new && !disk.Holds(*old_)) return Describe(disk.ToTree());
    // What an apply makes of either build is the same every time.
    static bool checked[2];
    static std::string verdict[2];
    if (!checked[is_new]) {
      checked[is_new] = true;
      if (ApplyTo(&disk, *patch_) != olk::Result::kOk)
        verdict[is_new] = "the next apply failed";
      else if (disk.ToTree() != *new_)
        verdict[is_new] = "the next apply did not give the new build";
    }
    return verdict[is_new];
  }

  // A run of the engine from `start`, recorded.
  static std::vector<DiskOp> Record(const MemFs& start, const std::function<void(MemFs*)>& run) {
    std::vector<DiskOp> ops;
    MemFs fs = start.Clone();
    fs.record = &ops;
    run(&fs);
    return ops;
  }

  // The record of one whole apply from the old build, which must succeed.
  static std::vector<DiskOp> RecordApply(const MemFs& start) {
    MemFs end;
    std::vector<DiskOp> ops = Record(start, [&](MemFs* fs) {
      EXPECT_EQ(ApplyTo(fs, *patch_), olk::Result::kOk);
      end = fs->Clone();
    });
    EXPECT_EQ(end.ToTree(), *new_);
    // The renamed file is staged as a second name of the removed one; the
    // cuts below must meet that too.
    EXPECT_TRUE(std::any_of(ops.begin(), ops.end(), [](const DiskOp& op) { return op.kind == DiskOp::kLink; }));
    return ops;
  }

  // Records of applies whose commit fails and rolls back: at a move
  // halfway through the backups, and at the last move of a new file (after
  // the commit removed and made folders, which the roll-back undoes).
  struct FailedCommit {
    const char* name;
    std::vector<DiskOp> ops;
  };
  static std::vector<FailedCommit> RecordFailedCommits(const MemFs& start, const std::vector<DiskOp>& good) {
    std::vector<std::string> backups, placed;
    for (const DiskOp& op : good) {
      if (op.kind != DiskOp::kRename) continue;
      if (op.path2.compare(0, 11, ".olkpatch\\o") == 0) backups.push_back(op.path2);
      if (op.path.compare(0, 11, ".olkpatch\\n") == 0 && !old_->count(op.path2)) placed.push_back(op.path2);
    }
    EXPECT_GT(backups.size(), 10u);
    EXPECT_FALSE(placed.empty());
    std::vector<FailedCommit> out;
    for (const auto& where : {std::make_pair("halfway through the backups", backups[backups.size() / 2]),
                              std::make_pair("at the last new file", placed.back())}) {
      const char* name = where.first;
      const std::string& fail = where.second;
      MemFs end;
      std::vector<DiskOp> ops = Record(start, [&](MemFs* fs) {
        fs->fail_path = fail;
        EXPECT_EQ(ApplyTo(fs, *patch_), olk::Result::kFileInUse) << name;
        end = fs->Clone();
      });
      EXPECT_EQ(end.ToTree(), *old_) << name;
      out.push_back(FailedCommit{name, std::move(ops)});
    }
    return out;
  }

  // Where the journal, and the committed journal, get their names.
  static size_t JournalIndex(const std::vector<DiskOp>& ops) { return RenameTo(ops, olk::kJournalName); }
  static size_t CommittedIndex(const std::vector<DiskOp>& ops) { return RenameTo(ops, olk::kCommittedName); }
  static size_t RenameTo(const std::vector<DiskOp>& ops, const char* name) {
    for (size_t i = 0; i < ops.size(); ++i)
      if (ops[i].kind == DiskOp::kRename && ops[i].path2 == olk::StagingPath(name)) return i;
    ADD_FAILURE() << "no " << name << " in the record";
    return 0;
  }

  static std::string Describe(const Tree& t) {
    std::string out = "neither build:";
    for (const Tree* ref : {old_, new_}) {
      size_t differ = 0;
      std::string first;
      for (const auto& kv : t) {
        auto it = ref->find(kv.first);
        if (it == ref->end() || it->second != kv.second) {
          if (!differ++) first = kv.first;
        }
      }
      for (const auto& kv : *ref)
        if (!t.count(kv.first) && !differ++) first = kv.first + " (missing)";
      out += " " + std::to_string(differ) + " differ from " + (ref == old_ ? "old" : "new") + " (" + first + ")";
    }
    return out;
  }

  static Tree* old_;
  static Tree* new_;
  static std::vector<uint8_t>* patch_;
  static std::unordered_map<std::string, std::string>* verdicts_;
};
Tree* CrashTest::old_;
Tree* CrashTest::new_;
std::vector<uint8_t>* CrashTest::patch_;
std::unordered_map<std::string, std::string>* CrashTest::verdicts_;

// Counts the crash points of one sweep and reports the first failures.
class Sweep {
 public:
  explicit Sweep(std::string name) : name_(std::move(name)) {}
  void Count(const std::string& why, const std::function<std::string()>& where) {
    ++points_;
    if (why.empty()) return;
    if (++failures_ <= 10) ADD_FAILURE() << name_ << ", " << where() << ": " << why;
  }
  ~Sweep() {
    std::printf("crash sweep %s: %zu points (%zu disks), %zu failed\n", name_.c_str(), points_,
                g_disks_checked - disks_at_start_, failures_);
    EXPECT_EQ(failures_, 0u) << name_;
  }

 private:
  std::string name_;
  size_t points_ = 0, failures_ = 0, disks_at_start_ = g_disks_checked;
};

TEST_F(CrashTest, PowerCutAtEveryStepOfAnApply) {
  const MemFs start(*old_);
  const std::vector<DiskOp> ops = RecordApply(start);
  ASSERT_GT(ops.size(), 300u);
  Sweep sweep("apply");
  ForEachCut(start, ops, 0, kPointStride, SweepPatterns(),
             [&](const Cut& cut, const std::vector<size_t>& pending, const std::string& key, olktest::CutReplayer& replayer) {
               sweep.Count(NextRun(key, [&] { return replayer.Disk(); }),
                           [&] { return CutText(ops, cut, pending); });
             });
}

// A second power cut while the next run recovers: disks a cut of the apply
// leaves that recovery has work on, with that recovery recorded and cut at
// every step. By default the disks of the ordered model with unflushed data
// kept, at every 8th point of the commit (and right after its journal and
// its commit point are on disk) and every 64th before it; the full sweep
// takes every point, and every fate of data and the weak model's "all
// lost" there.
TEST_F(CrashTest, PowerCutAtEveryStepOfARecovery) {
  const MemFs start(*old_);
  const std::vector<DiskOp> ops = RecordApply(start);
  const size_t journal = JournalIndex(ops), committed = CommittedIndex(ops);
  auto wanted = [&](const Cut& cut) {
    if (FullSweep()) return true;
    if (!cut.lost.empty() || cut.data != LostData::kKept) return false;
    const size_t n = cut.count;
    if (n == journal + 1 || n == committed + 1) return true;
    return n > journal ? (n - journal) % (8 * kPointStride) == 0 : n % (64 * kPointStride) == 0;
  };
  Sweep sweep("recovery");
  std::unordered_set<std::string> seen;
  size_t recoveries = 0;
  ForEachCut(start, ops, 0, 1, Patterns::kAllLost,
             [&](const Cut& cut, const std::vector<size_t>& pending, const std::string& key, olktest::CutReplayer& replayer) {
               if (!wanted(cut) || !seen.insert(key).second) return;
               const MemFs disk = replayer.Disk();
               const std::vector<DiskOp> rops =
                   Record(disk, [](MemFs* fs) { olk::RecoverInstall(*fs, nullptr); });
               if (rops.empty()) return;
               ++recoveries;
               ForEachCut(disk, rops, 0, 1, SweepPatterns(),
                          [&](const Cut& rcut, const std::vector<size_t>& rpending, const std::string& rkey,
                              olktest::CutReplayer& again) {
                            sweep.Count(NextRun(rkey, [&] { return again.Disk(); }), [&] {
                              return CutText(ops, cut, pending) + "; recovery " + CutText(rops, rcut, rpending);
                            });
                          });
             });
  std::printf("recoveries cut: %zu\n", recoveries);
}

// A commit that fails halfway rolls back at once; a power cut during that
// roll-back must leave a folder the next run resolves.
TEST_F(CrashTest, PowerCutAtEveryStepOfAFailedCommit) {
  const MemFs start(*old_);
  for (const FailedCommit& f : RecordFailedCommits(start, RecordApply(start))) {
    Sweep sweep(std::string("failed commit, ") + f.name);
    ForEachCut(start, f.ops, JournalIndex(f.ops), kPointStride, SweepPatterns(),
               [&](const Cut& cut, const std::vector<size_t>& pending, const std::string& key,
                   olktest::CutReplayer& replayer) {
                 sweep.Count(NextRun(key, [&] { return replayer.Disk(); }),
                             [&] { return CutText(f.ops, cut, pending); });
               });
  }
}

// What the engine reports is on disk: a power cut right after loses
// nothing, even on a disk that keeps only what its folders' syncs made
// durable and no unflushed data.
TEST_F(CrashTest, WhatTheEngineReportsIsDurable) {
  const MemFs start(*old_);
  const std::vector<DiskOp> good = RecordApply(start);
  std::vector<std::pair<FailedCommit, const Tree*>> cases = {{FailedCommit{"success", good}, new_}};
  for (FailedCommit& f : RecordFailedCommits(start, good)) cases.emplace_back(std::move(f), old_);
  for (const auto& [run, expected] : cases) {
    SCOPED_TRACE(run.name);
    Cut cut;
    cut.count = run.ops.size();
    cut.lost = olktest::PendingChanges(run.ops, cut.count);
    cut.data = LostData::kZeroed;
    EXPECT_EQ(olktest::DiskAfterCut(start, run.ops, cut).ToTree(), *expected) << CutText(run.ops, cut, cut.lost);
  }
}

// The disk model itself: what a power cut right after a few changes keeps
// when it loses everything the model lets it lose.
TEST(DiskModelTest, PowerCutKeepsOnlyWhatSyncsMadeDurable) {
  const Tree start = {{"a", kDir}, {"a\\old.txt", "old"}, {"b", kDir}};
  auto write = [](MemFs* fs, const std::string& path, const std::string& data, bool flush) {
    std::unique_ptr<olk::File> f;
    ASSERT_EQ(fs->CreateNew(path, &f), olk::IoStatus::kOk);
    f->Write(data.data(), data.size());
    if (flush) f->Flush();
  };
  const struct {
    const char* name;
    std::function<void(MemFs*)> run;
    Tree expected;
  } cases[] = {
      {"a folder's sync makes only its own entries durable",
       [&](MemFs* fs) {
         write(fs, "a\\n.txt", "n", true);
         write(fs, "b\\m.txt", "m", true);
         fs->SyncDir("a");
       },
       {{"a", kDir}, {"a\\old.txt", "old"}, {"a\\n.txt", "n"}, {"b", kDir}}},
      {"a rename across folders with one of them synced",
       [](MemFs* fs) {
         fs->Rename("a\\old.txt", "b\\old.txt");
         fs->SyncDir("b");
       },
       start},
      {"a rename across folders with both synced",
       [](MemFs* fs) {
         fs->Rename("a\\old.txt", "b\\old.txt");
         fs->SyncDir("b");
         fs->SyncDir("a");
       },
       {{"a", kDir}, {"b", kDir}, {"b\\old.txt", "old"}}},
      {"a new folder synced, its name in the parent not",
       [&](MemFs* fs) {
         fs->MakeDir("c");
         write(fs, "c\\x", "x", true);
         fs->SyncDir("c");
       },
       start},
      {"a folder's durable removal makes what emptied it durable",
       [](MemFs* fs) {
         fs->Rename("a\\old.txt", "b\\old.txt");
         fs->RemoveDir("a");
         fs->SyncDir("");
       },
       {{"b", kDir}, {"b\\old.txt", "old"}}},
      {"a flush keeps data, not names; a sync keeps names, not data",
       [&](MemFs* fs) {
         write(fs, "a\\flushed", "kept", true);
         write(fs, "b\\synced", "lost", false);
         fs->SyncDir("b");
       },
       {{"a", kDir}, {"a\\old.txt", "old"}, {"b", kDir}, {"b\\synced", std::string(4, '\0')}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MemFs before(start);
    std::vector<DiskOp> ops;
    MemFs fs = before.Clone();
    fs.record = &ops;
    c.run(&fs);
    Cut cut;
    cut.count = ops.size();
    cut.lost = olktest::PendingChanges(ops, cut.count);
    cut.data = LostData::kZeroed;
    EXPECT_EQ(olktest::DiskAfterCut(before, ops, cut).ToTree(), c.expected);
    cut.lost.clear();
    cut.data = LostData::kKept;
    EXPECT_EQ(olktest::DiskAfterCut(before, ops, cut).ToTree(), fs.ToTree()) << "the ordered model keeps it all";
  }
}

// A scanner holds the commit's record open, so deleting it is only
// deferred, and the power fails before it is gone, after the backups
// were deleted. The next run must not take the commit for unfinished.
TEST_F(CrashTest, DeferredDeleteOfTheRecordLosesNothing) {
  MemFs fs(*old_);
  for (const char* name : {olk::kJournalName, olk::kCommittedName})
    fs.deferred_removals.insert(olk::StagingPath(name));
  ASSERT_EQ(ApplyTo(&fs, *patch_), olk::Result::kOk);
  fs.deferred_removals.clear();
  ASSERT_EQ(olk::RecoverInstall(fs, nullptr), olk::Result::kOk);
  EXPECT_EQ(fs.ToTree(), *new_);
}

// A commit cut short leaves a journal and backups; if that journal is
// then damaged or was planted, recovery must touch nothing and say so.
TEST_F(CrashTest, DamagedOrForeignJournalIsNeverActedOn) {
  const MemFs start(*old_);
  const std::vector<DiskOp> ops = RecordApply(start);
  // The point where half of the commit's moves are done.
  const size_t journal_at = JournalIndex(ops), committed_at = CommittedIndex(ops);
  ASSERT_LT(journal_at, committed_at);
  Cut halfway;
  halfway.count = (journal_at + committed_at) / 2;
  const MemFs midway = olktest::DiskAfterCut(start, ops, halfway);
  const std::string journal = olk::StagingPath(olk::kJournalName);

  struct Case {
    const char* name;
    std::function<void(MemFs*)> damage;
  };
  auto rewrite = [&](MemFs* fs, const std::function<void(std::string*)>& edit) {
    std::unique_ptr<olk::File> f;
    ASSERT_EQ(fs->OpenRead(journal, &f), olk::IoStatus::kOk);
    std::string bytes(f->Size(), '\0');
    size_t got;
    f->ReadAt(0, &bytes[0], bytes.size(), &got);
    f.reset();
    edit(&bytes);
    ASSERT_EQ(fs->RemoveFile(journal), olk::IoStatus::kOk);
    ASSERT_EQ(fs->CreateNew(journal, &f), olk::IoStatus::kOk);
    f->Write(bytes.data(), bytes.size());
  };
  auto plant = [&](MemFs* fs, std::vector<olk::Step> steps) {
    ASSERT_EQ(fs->RemoveFile(journal), olk::IoStatus::kOk);
    ASSERT_EQ(olk::WriteJournal(*fs, steps, false), olk::IoStatus::kOk);
  };
  const Case cases[] = {
      {"a byte flipped", [&](MemFs* fs) { rewrite(fs, [](std::string* b) { (*b)[b->size() / 2] ^= 4; }); }},
      {"cut short", [&](MemFs* fs) { rewrite(fs, [](std::string* b) { b->resize(b->size() - 20); }); }},
      {"step count far beyond the file",
       [&](MemFs* fs) { rewrite(fs, [](std::string* b) { (*b)[11] = '\x7f'; }); }},
      {"a move between two client files",
       [&](MemFs* fs) { plant(fs, {{olk::Step::kMove, "olk.exe", "data0\\f0.bin"}}); }},
      {"a move out of the client",
       [&](MemFs* fs) { plant(fs, {{olk::Step::kMove, olk::StagingPath("n00000001"), "..\\outside.txt"}}); }},
      {"a backup moved into a staged name",
       [&](MemFs* fs) { plant(fs, {{olk::Step::kMove, "olk.exe", olk::StagingPath("n00000001")}}); }},
      {"a folder made inside the staging folder",
       [&](MemFs* fs) { plant(fs, {{olk::Step::kMakeDir, "", olk::StagingPath("x")}}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemFs fs = midway.Clone();
    c.damage(&fs);
    const Tree before = fs.ToTree();
    olktest::CallbackRecorder rec;
    EXPECT_EQ(olk::RecoverInstall(fs, rec.callback()), olk::Result::kOldFileMismatch);
    EXPECT_EQ(fs.ToTree(), before);
    bool told = false;
    for (const auto& n : rec.notes) told |= n.id == 3 && n.text.find(".olkpatch") != std::string::npos;
    EXPECT_TRUE(told) << "no log line that names the staging folder";
    // The whole apply stops the same way, before it changes anything.
    EXPECT_EQ(ApplyTo(&fs, *patch_), olk::Result::kOldFileMismatch);
    EXPECT_EQ(fs.ToTree(), before);
  }
}

// Backups without any journal were not made by a commit: never deleted.
TEST_F(CrashTest, BackupsWithoutJournalAreKept) {
  MemFs fs(*old_);
  ASSERT_EQ(fs.MakeDir(".olkpatch"), olk::IoStatus::kOk);
  ASSERT_EQ(fs.Rename("olk.exe", olk::BackupFilePath(3)), olk::IoStatus::kOk);
  const Tree before = fs.ToTree();
  EXPECT_EQ(olk::RecoverInstall(fs, nullptr), olk::Result::kOldFileMismatch);
  EXPECT_EQ(fs.ToTree(), before);
}

// A backup that cannot be deleted yet (the old client still runs from
// it) is set aside; it blocks neither this run nor the next, and goes
// once it is free.
TEST_F(CrashTest, UndeletableBackupIsLeftForLater) {
  MemFs fs(*old_);
  std::vector<std::string> backups;
  for (size_t i = 0; i < 400; ++i) fs.undeletable.insert(olk::BackupFilePath(i));
  olktest::CallbackRecorder rec;
  ASSERT_EQ(ApplyTo(&fs, *patch_, rec.callback()), olk::Result::kOk);
  bool warned = false;
  for (const auto& n : rec.notes) warned |= n.id == 2 && n.text.find("leftovers") != std::string::npos;
  EXPECT_TRUE(warned);
  Tree t = fs.ToTree();
  EXPECT_TRUE(t.count(".olkpatch"));
  for (auto it = t.begin(); it != t.end();) it = it->first.compare(0, 9, ".olkpatch") == 0 ? t.erase(it) : ++it;
  EXPECT_EQ(t, *new_);

  // The next run (here: the same patch again, which finds nothing to do,
  // and one back to the old build) is not blocked.
  fs.undeletable.clear();
  for (const auto& kv : fs.ToTree())
    if (kv.first.compare(0, 10, ".olkpatch\\") == 0) fs.undeletable.insert(kv.first);
  EXPECT_EQ(ApplyTo(&fs, olktest::MakePatch(*new_, *old_)), olk::Result::kOk);
  fs.undeletable.clear();
  EXPECT_EQ(olk::RecoverInstall(fs, nullptr), olk::Result::kOk);
  EXPECT_EQ(fs.ToTree(), *old_);
}

TEST_F(CrashTest, UnorderedVolumeIsNamedInTheLog) {
  MemFs fs(*old_);
  fs.ordered_volume = false;
  olktest::CallbackRecorder rec;
  ASSERT_EQ(ApplyTo(&fs, *patch_, rec.callback()), olk::Result::kOk);
  bool warned = false;
  for (const auto& n : rec.notes) warned |= n.id == 2 && n.text.find("FAT32") != std::string::npos;
  EXPECT_TRUE(warned);
  EXPECT_EQ(fs.ToTree(), *new_);
}

}  // namespace
