// An install folder in memory that records what the engine does to it,
// and rebuilds the disk as a power cut at any point of a record could
// leave it.
//
// The disk it simulates:
// - A folder is a table of names. Every change of an entry (create, rename,
//   link, remove a file, make or remove a folder) edits one table; a rename
//   across folders edits two. A change is durable once every table it
//   edits has been synced after it: a sync of one folder says nothing of
//   another (POSIX's rule, which some file systems keep to the letter), and
//   a folder's own name is in its parent's table: syncing the folder does
//   not make that durable.
// - Ordered model: every change up to the cut reaches the disk. Weak
//   model: any subset of the changes not yet durable may be lost. A change
//   that needs a lost one is lost with it (a rename or removal of the name
//   it made, a new name where it freed one, a folder's removal after it
//   emptied the folder), and a change that a durable one needs is durable.
//   A lost rename leaves both tables as they were (file systems journal a
//   rename whole). A folder whose name is lost is unreachable, and so is all
//   it holds.
// - Each file's data written since its last flush is, apart from every
//   other file's, kept, zeroed or cut back to what was flushed. A flush
//   makes a file's data durable, never its name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "olkeng/file_layer.h"

namespace olktest {

struct Inode {
  std::string data;            // what a reader sees now
  std::string durable;         // what survives a power cut for sure
  mutable std::string digest;  // of `data`, once asked for; cleared when it changes
};

// One operation of the record. Files and folders are numbered (folder 0 is
// the root); a number stays with its file or folder through renames.
struct DiskOp {
  enum Kind { kCreate, kWrite, kFlush, kRename, kLink, kRemoveFile, kMakeDir, kRemoveDir, kSyncDir } kind;
  std::string path, path2;  // kRename, kLink: from, to
  size_t file = 0;          // the file written, flushed or named; kMakeDir, kRemoveDir: the folder
  size_t dir = 0;           // the folder whose table changes (kRename: the one left); kSyncDir: the one synced
  size_t dir2 = 0;          // kRename: the folder entered
  std::string data;         // kWrite
  bool IsEntryChange() const { return kind != kWrite && kind != kFlush && kind != kSyncDir; }
};

// What becomes of file data that was not flushed.
enum class LostData { kKept, kZeroed, kCutBack };

class MemFs : public olk::FileSystem {
 public:
  MemFs() { nodes_[""].dir = true; }
  // Paths as the engine names them, '\' separated; kDir marks folders.
  explicit MemFs(const Tree& tree);

  MemFs Clone() const;  // a deep copy with the same numbers; two names of one file stay one file
  Tree ToTree() const;  // the whole tree, as the engine would see it
  // A digest of the tree and of which names are one file: equal for equal
  // disks.
  std::string Key() const;
  // Whether the tree is `tree`, as ToTree() == tree but without a copy.
  bool Holds(const Tree& tree) const;

  // Every successful change is appended here when set.
  std::vector<DiskOp>* record = nullptr;
  // Operations that fail on purpose: an open, rename, removal or create
  // whose path equals this fails with `fail_status` (a file held by
  // someone).
  std::string fail_path;
  olk::IoStatus fail_status = olk::IoStatus::kInUse;
  bool ordered_volume = true;
  // Files that another process holds open: deleting them fails (kInUse).
  std::set<std::string> undeletable;
  // Files whose deletion reports success but never reaches the disk
  // (deleted on close by a scanner that still holds them, then the power
  // failed).
  std::set<std::string> deferred_removals;
  // False: LinkFile() refuses, as on a FAT volume.
  bool makes_links = true;

  olk::IoStatus Stat(const std::string& p, olk::EntryInfo* info) override;
  olk::IoStatus OpenRead(const std::string& p, std::unique_ptr<olk::File>* out) override;
  olk::IoStatus CreateNew(const std::string& p, std::unique_ptr<olk::File>* out) override;
  olk::IoStatus Rename(const std::string& from, const std::string& to) override;
  olk::IoStatus LinkFile(const std::string& from, const std::string& to) override;
  olk::IoStatus RemoveFile(const std::string& p) override;
  olk::IoStatus MakeDir(const std::string& p) override;
  olk::IoStatus RemoveDir(const std::string& p) override;
  olk::IoStatus List(const std::string& p, std::vector<olk::DirEntry>* out) override;
  olk::IoStatus FreeSpace(uint64_t* bytes) override {
    *bytes = UINT64_MAX / 2;
    return olk::IoStatus::kOk;
  }
  olk::IoStatus SyncDir(const std::string& p) override;
  olk::IoStatus DescribeVolume(olk::VolumeInfo* info) override {
    info->fs_name = ordered_volume ? "memfs" : "FAT32";
    info->ordered = ordered_volume;
    return olk::IoStatus::kOk;
  }

 private:
  struct Node {
    bool dir = false;
    size_t id = 0;                 // the file's or the folder's number
    std::shared_ptr<Inode> inode;  // files only
  };
  friend class MemFsFile;
  friend class CutReplayer;
  void Log(DiskOp op);
  const Node* ParentOf(const std::string& p) const;  // null unless a folder
  // Why `from` cannot get the new name `to` (a rename or a link), or kOk.
  olk::IoStatus CheckNewName(const std::string& from, const std::string& to) const;
  std::map<std::string, Node> nodes_;  // by path; "" is the root
  size_t next_file_ = 0, next_dir_ = 1;
};

// One power cut in a record.
struct Cut {
  static constexpr size_t kEveryFile = SIZE_MAX;
  size_t count = 0;                 // ops[0, count) were carried out
  std::vector<size_t> lost;         // entry changes among them that never reached the disk (ascending)
  LostData data = LostData::kKept;  // what becomes of unflushed data:
  size_t only_file = kEveryFile;    // of this file alone (every other file's is kept), or of every file
};

// Rebuilds the disks that power cuts in one record leave, quickly enough
// for hundreds of thousands of cuts: a disk is only built when asked for.
// The files of `before` count as flushed; both must outlive this.
class CutReplayer {
 public:
  CutReplayer(const MemFs& before, const std::vector<DiskOp>& ops);
  ~CutReplayer();
  // Replays `cut`; returns the Key() of the disk it leaves.
  std::string Replay(const Cut& cut);
  // The disk the last Replay() left.
  MemFs Disk();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The disk after `cut` in the record `ops` that started from `before`.
MemFs DiskAfterCut(const MemFs& before, const std::vector<DiskOp>& ops, const Cut& cut);

// The entry changes of ops[0, count) that are not yet durable: what the
// weak model may lose at that point (ascending).
std::vector<size_t> PendingChanges(const std::vector<DiskOp>& ops, size_t count);

// The files written since their last flush in ops[0, count).
std::vector<size_t> UnflushedFiles(const std::vector<DiskOp>& ops, size_t count);

}  // namespace olktest
