/*
 * Keeps an install folder as an ordered map from path to node, applies the engine's file
 * operations to it, and appends each successful change to an optional record as a numbered DiskOp.
 * Files live in shared Inodes, so two names made by LinkFile see the same bytes, and MemFsFile
 * writes and flushes through to that inode and logs both by file number. CutReplayer turns a
 * record into name slots and per-file byte histories once; each Replay then resets to the starting
 * disk, applies the operations a cut keeps and hashes the reachable tree, and Disk() builds a
 * MemFs from that last replay. PendingChanges and UnflushedFiles tell which entry changes and
 * which files a cut at a given point may lose.
 */
#include "mem_fs.h"

#include <algorithm>
#include <tuple>
#include <set>

#include "hash.h"

namespace olktest {

using olk::IoStatus;

namespace {

// Everything before the last backslash, or "" (the root) for a top-level name: "a\b\c" gives
// "a\b", "f" gives "".
std::string ParentPath(const std::string& p) {
  const size_t cut = p.rfind('\\');
  return cut == std::string::npos ? std::string() : p.substr(0, cut);
}

// The part after the last backslash: "a\b\c" gives "c"; a name with no backslash is its own base.
std::string BaseName(const std::string& p) {
  const size_t cut = p.rfind('\\');
  return cut == std::string::npos ? p : p.substr(cut + 1);
}

// The root's children carry no leading separator, so the root's prefix is "" while "a" gives "a\";
// List and the replayer's slot paths both depend on this.
std::string ChildPrefix(const std::string& p) { return p.empty() ? std::string() : p + "\\"; }

DiskOp MakeOp(DiskOp::Kind kind, const std::string& path, const std::string& path2) {
  DiskOp op;
  op.kind = kind;
  op.path = path;
  op.path2 = path2;
  return op;
}

}  // namespace

class MemFsFile : public olk::File {
 public:
  // A null fs makes the handle read-only; number is the file number that each logged write and
  // flush carries.
  MemFsFile(std::shared_ptr<Inode> inode, MemFs* fs, size_t number) : inode_(std::move(inode)), fs_(fs), number_(number) {}
  // Copies at most n bytes from offset in the current data; at or past the end got is 0 and the
  // result is still kOk, e.g. 10 bytes, offset 8, n 5 gives got 2.
  IoStatus ReadAt(uint64_t offset, void* buf, size_t n, size_t* got) override {
    const std::string& d = inode_->data;
    *got = offset >= d.size() ? 0 : std::min<size_t>(n, d.size() - offset);
    if (*got) std::copy_n(d.data() + offset, *got, static_cast<char*>(buf));
    return IoStatus::kOk;
  }
  // Appends whatever the handle's position, and clears the cached digest so KeyBuilder rehashes;
  // the logged op keeps the bytes so CutReplayer can later cut them back to any prefix.
  IoStatus Write(const void* buf, size_t n) override {
    if (!fs_) return IoStatus::kAccessDenied;
    std::string bytes(static_cast<const char*>(buf), n);
    inode_->data += bytes;
    inode_->digest.clear();
    DiskOp op = MakeOp(DiskOp::kWrite, "", "");
    op.file = number_;
    op.data = std::move(bytes);
    fs_->Log(std::move(op));
    return IoStatus::kOk;
  }
  // Marks all current data durable and logs it; on a read-only handle it changes nothing and still
  // returns kOk.
  IoStatus Flush() override {
    if (fs_) {
      inode_->durable = inode_->data;
      DiskOp op = MakeOp(DiskOp::kFlush, "", "");
      op.file = number_;
      fs_->Log(std::move(op));
    }
    return IoStatus::kOk;
  }
  IoStatus Close() override { return IoStatus::kOk; }
  uint64_t Size() const override { return inode_->data.size(); }

 private:
  std::shared_ptr<Inode> inode_;
  MemFs* fs_;  // null for files opened to read
  size_t number_;
};

// Every ancestor of a path becomes a folder, e.g. "a\b\f" makes "a" and "a\b"; the dir check keeps
// a folder met twice from taking a second number. Files are numbered in tree order and start with
// their contents durable.
MemFs::MemFs(const Tree& tree) : MemFs() {
  auto folder = [&](const std::string& p) {
    Node& n = nodes_[p];
    if (!n.dir) {
      n.dir = true;
      n.id = next_dir_++;
    }
  };
  for (const auto& kv : tree) {
    for (size_t cut = kv.first.find('\\'); cut != std::string::npos; cut = kv.first.find('\\', cut + 1))
      folder(kv.first.substr(0, cut));
    if (kv.second == kDir) {
      folder(kv.first);
    } else {
      Node& n = nodes_[kv.first];
      n.id = next_file_++;
      n.inode = std::make_shared<Inode>();
      n.inode->data = n.inode->durable = kv.second;
    }
  }
}

// The copied nodes still share the original's inodes; the copies map gives each distinct inode
// exactly one fresh copy, so writes to the clone stay out of the original and linked names still
// share.
MemFs MemFs::Clone() const {
  MemFs c;
  c.nodes_ = nodes_;
  std::map<const Inode*, std::shared_ptr<Inode>> copies;  // two names of one file stay one file
  for (auto& kv : c.nodes_) {
    if (!kv.second.inode) continue;
    std::shared_ptr<Inode>& copy = copies[kv.second.inode.get()];
    if (!copy) copy = std::make_shared<Inode>(*kv.second.inode);
    kv.second.inode = copy;
  }
  c.next_file_ = next_file_;
  c.next_dir_ = next_dir_;
  c.ordered_volume = ordered_volume;
  return c;
}

// The root "" is skipped, as a tree has no entry for it.
Tree MemFs::ToTree() const {
  Tree t;
  for (const auto& kv : nodes_)
    if (!kv.first.empty()) t[kv.first] = kv.second.dir ? kDir : kv.second.inode->data;
  return t;
}

namespace {

// The first 8 bytes of the 128-bit hash of the path, read in host byte order.
uint64_t PathHash(const std::string& path) {
  uint64_t h;
  const olk::Hash128 full = olk::HashBytes(path.data(), path.size());
  std::copy_n(full.bytes, sizeof h, reinterpret_cast<uint8_t*>(&h));
  return h;
}

// A disk's key is the digest of every entry in path order: a folder by
// its path; a file by its path, the rank of its first name among the
// files (so that two names of one file show), and its contents.
class KeyBuilder {
 public:
  // A folder's rank field holds UINT64_MAX, which a file's rank, a count of files met, does not
  // reach, so a folder and a file at one path hash differently.
  void Folder(uint64_t path) { Put(path, UINT64_MAX); }
  // The digest is cached in the inode, so contents shared across names or across replays are
  // hashed once until a write clears it; each file adds 16 bytes of path hash and rank, then its
  // 16-byte digest.
  void File(uint64_t path, uint64_t rank, const Inode& inode) {
    if (inode.digest.empty()) {
      const olk::Hash128 h = olk::HashBytes(inode.data.data(), inode.data.size());
      inode.digest.assign(reinterpret_cast<const char*>(h.bytes), sizeof h.bytes);
    }
    Put(path, rank);
    bytes_.append(inode.digest);
  }
  std::string Finish() const {
    const olk::Hash128 h = olk::HashBytes(bytes_.data(), bytes_.size());
    return std::string(reinterpret_cast<const char*>(h.bytes), sizeof h.bytes);
  }

 private:
  // Both values go in raw, in host byte order.
  void Put(uint64_t a, uint64_t b) {
    const uint64_t both[2] = {a, b};
    bytes_.append(reinterpret_cast<const char*>(both), sizeof both);
  }
  std::string bytes_;
};

}  // namespace

// Walks nodes_ in path order; emplace gives an inode met for the first time the next rank (0, 1,
// 2...), and later names of it reuse that rank: "a" and "b" linked, then "c", give 0, 0, 1.
// CutReplayer::Replay builds the same sequence, so its result equals Key() of the disk it leaves.
std::string MemFs::Key() const {
  KeyBuilder key;
  std::map<const Inode*, size_t> rank;
  for (const auto& kv : nodes_) {
    if (kv.first.empty()) continue;
    if (kv.second.dir)
      key.Folder(PathHash(kv.first));
    else
      key.File(PathHash(kv.first), rank.emplace(kv.second.inode.get(), rank.size()).first->second, *kv.second.inode);
  }
  return key.Finish();
}

// The size check first keeps the lockstep walk below from running past the end of tree; the walk
// assumes tree iterates in the same path order as nodes_.
bool MemFs::Holds(const Tree& tree) const {
  if (nodes_.size() != tree.size() + 1) return false;  // the root is no entry of a tree
  auto t = tree.begin();
  for (const auto& kv : nodes_) {
    if (kv.first.empty()) continue;
    if (kv.first != t->first) return false;
    if (kv.second.dir ? t->second != kDir : t->second != kv.second.inode->data) return false;
    ++t;
  }
  return true;
}

// Without an attached record the op is dropped.
void MemFs::Log(DiskOp op) {
  if (record) record->push_back(std::move(op));
}

// Null when the parent path is absent or is a file; callers that have already validated the path
// dereference the result directly.
const MemFs::Node* MemFs::ParentOf(const std::string& p) const {
  auto it = nodes_.find(ParentPath(p));
  return it != nodes_.end() && it->second.dir ? &it->second : nullptr;
}

// A missing path is not an error: info stays default-constructed and kOk is returned.
IoStatus MemFs::Stat(const std::string& p, olk::EntryInfo* info) {
  *info = olk::EntryInfo();
  auto it = nodes_.find(p);
  if (it == nodes_.end()) return IoStatus::kOk;
  info->type = it->second.dir ? olk::EntryType::kDirectory : olk::EntryType::kFile;
  if (!it->second.dir) info->size = it->second.inode->data.size();
  return IoStatus::kOk;
}

// fail_path is checked before existence; the handle gets a null fs, so Write refuses and Flush
// does nothing.
IoStatus MemFs::OpenRead(const std::string& p, std::unique_ptr<olk::File>* out) {
  if (p == fail_path) return fail_status;
  auto it = nodes_.find(p);
  if (it == nodes_.end()) return IoStatus::kNotFound;
  if (it->second.dir) return IoStatus::kIsDirectory;
  out->reset(new MemFsFile(it->second.inode, nullptr, it->second.id));
  return IoStatus::kOk;
}

// The new file takes the next file number and an empty inode; kCreate logs the parent folder's
// number so the replayer can find its name slot.
IoStatus MemFs::CreateNew(const std::string& p, std::unique_ptr<olk::File>* out) {
  if (p == fail_path) return fail_status;
  if (nodes_.count(p)) return IoStatus::kExists;
  const Node* parent = ParentOf(p);
  if (!parent) return IoStatus::kNotFound;
  DiskOp op = MakeOp(DiskOp::kCreate, p, "");
  op.dir = parent->id;
  Node& n = nodes_[p];
  n.id = op.file = next_file_++;
  n.inode = std::make_shared<Inode>();
  Log(std::move(op));
  out->reset(new MemFsFile(n.inode, this, n.id));
  return IoStatus::kOk;
}

// Checks in this order: fail_path, missing source, source is a folder, target exists, target's
// folder missing. After kOk, both ParentOf calls in Rename and LinkFile are non-null.
IoStatus MemFs::CheckNewName(const std::string& from, const std::string& to) const {
  if (from == fail_path || to == fail_path) return fail_status;
  auto it = nodes_.find(from);
  if (it == nodes_.end()) return IoStatus::kNotFound;
  if (it->second.dir) return IoStatus::kIsDirectory;
  if (nodes_.count(to)) return IoStatus::kExists;
  if (!ParentOf(to)) return IoStatus::kNotFound;
  return IoStatus::kOk;
}

// The node moves with its id and inode, so the number stays with the file; folders are refused by
// CheckNewName, so no children need moving. dir is the folder left, dir2 the one entered.
IoStatus MemFs::Rename(const std::string& from, const std::string& to) {
  if (IoStatus s = CheckNewName(from, to); s != IoStatus::kOk) return s;
  DiskOp op = MakeOp(DiskOp::kRename, from, to);
  op.dir = ParentOf(from)->id;
  op.dir2 = ParentOf(to)->id;
  auto it = nodes_.find(from);
  op.file = it->second.id;
  Node n = it->second;
  nodes_.erase(it);
  nodes_[to] = n;
  Log(std::move(op));
  return IoStatus::kOk;
}

// The new name copies the Node, so it has the same id and inode: writes through either name show
// through both, and Key ranks them as one file. Only the target's folder table changes, so only
// dir is set.
IoStatus MemFs::LinkFile(const std::string& from, const std::string& to) {
  if (!makes_links) return IoStatus::kAccessDenied;
  if (IoStatus s = CheckNewName(from, to); s != IoStatus::kOk) return s;
  DiskOp op = MakeOp(DiskOp::kLink, from, to);
  op.dir = ParentOf(to)->id;
  const Node n = nodes_.find(from)->second;
  op.file = n.id;
  nodes_[to] = n;
  Log(std::move(op));
  return IoStatus::kOk;
}

// An undeletable name reports kInUse; a deferred removal reports kOk (kNotFound if absent) but
// leaves the file and logs nothing. Other names of the same inode survive a removal.
IoStatus MemFs::RemoveFile(const std::string& p) {
  if (p == fail_path) return fail_status;
  if (undeletable.count(p)) return IoStatus::kInUse;
  if (deferred_removals.count(p)) return nodes_.count(p) ? IoStatus::kOk : IoStatus::kNotFound;
  auto it = nodes_.find(p);
  if (it == nodes_.end()) return IoStatus::kNotFound;
  if (it->second.dir) return IoStatus::kIsDirectory;
  DiskOp op = MakeOp(DiskOp::kRemoveFile, p, "");
  op.dir = ParentOf(p)->id;
  op.file = it->second.id;
  nodes_.erase(it);
  Log(std::move(op));
  return IoStatus::kOk;
}

// Folder numbers come from next_dir_, which starts at 1 since the root is 0; the logged op carries
// the new folder's number in file.
IoStatus MemFs::MakeDir(const std::string& p) {
  if (nodes_.count(p)) return IoStatus::kExists;
  const Node* parent = ParentOf(p);
  if (!parent) return IoStatus::kNotFound;
  DiskOp op = MakeOp(DiskOp::kMakeDir, p, "");
  op.dir = parent->id;
  Node& n = nodes_[p];
  n.dir = true;
  n.id = op.file = next_dir_++;
  Log(std::move(op));
  return IoStatus::kOk;
}

// lower_bound of "p\" finds the first key that could be an entry of p; if it starts with "p\", the
// folder is not empty, e.g. "a" with "a\x" present.
IoStatus MemFs::RemoveDir(const std::string& p) {
  if (p == fail_path) return fail_status;
  auto it = nodes_.find(p);
  if (it == nodes_.end()) return IoStatus::kNotFound;
  if (!it->second.dir) return IoStatus::kNotDirectory;
  auto child = nodes_.lower_bound(p + "\\");
  if (child != nodes_.end() && child->first.compare(0, p.size() + 1, p + "\\") == 0) return IoStatus::kNotEmpty;
  DiskOp op = MakeOp(DiskOp::kRemoveDir, p, "");
  op.dir = ParentOf(p)->id;
  op.file = it->second.id;
  nodes_.erase(it);
  Log(std::move(op));
  return IoStatus::kOk;
}

// For the root the prefix is "", so the scan covers every key: the size check skips "" itself and
// the backslash check skips deeper entries, so under "a", "a\b" is listed and "a\b\c" is not.
IoStatus MemFs::List(const std::string& p, std::vector<olk::DirEntry>* out) {
  out->clear();
  auto self = nodes_.find(p);
  if (self == nodes_.end()) return IoStatus::kNotFound;
  if (!self->second.dir) return IoStatus::kNotDirectory;
  const std::string prefix = ChildPrefix(p);
  for (auto it = nodes_.lower_bound(prefix); it != nodes_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
       ++it) {
    if (it->first.size() == prefix.size()) continue;  // the root itself
    const std::string rest = it->first.substr(prefix.size());
    if (rest.find('\\') != std::string::npos) continue;
    olk::DirEntry d;
    d.name = rest;
    d.type = it->second.dir ? olk::EntryType::kDirectory : olk::EntryType::kFile;
    if (!it->second.dir) d.size = it->second.inode->data.size();
    out->push_back(d);
  }
  return IoStatus::kOk;
}

// Changes nothing in memory; the logged sync is what lets PendingChanges treat earlier entry
// changes in this folder as durable.
IoStatus MemFs::SyncDir(const std::string& p) {
  auto it = nodes_.find(p);
  if (it == nodes_.end()) return IoStatus::kNotFound;
  if (!it->second.dir) return IoStatus::kNotDirectory;
  DiskOp op = MakeOp(DiskOp::kSyncDir, p, "");
  op.dir = it->second.id;
  Log(std::move(op));
  return IoStatus::kOk;
}

// The disk as a table of slots, one per name a folder ever holds in the
// record (a folder keeps its number and so its path for life), and files
// as the bytes ever written to them, of which a cut keeps a prefix.
struct CutReplayer::Impl {
  // Equality needs both type and id, so a test that a slot holds this file matches only that
  // numbered file.
  struct Ref {
    uint8_t type = 0;  // 0: empty, 1: a file, 2: a folder
    size_t id = 0;
    bool operator==(const Ref& o) const { return type == o.type && id == o.id; }
  };
  // dir is the folder number, path the full path built from that folder's path, and hash its
  // PathHash, computed once for KeyBuilder.
  struct Slot {
    size_t dir;
    std::string path;
    uint64_t hash;
  };
  struct Op {
    DiskOp::Kind kind;
    size_t a = 0, b = 0;  // slots: the name made or removed; kRename, kLink: the new name
    // id is the file or folder number, as in DiskOp::file; size is the byte count of a kWrite.
    size_t id, dir, dir2, size = 0;
  };
  const MemFs& before;
  std::vector<Slot> slots;
  std::vector<size_t> order;  // slots by path
  std::vector<Op> ops;
  // Each slot's occupant before any operation; slots met only in the record start empty.
  std::vector<Ref> base_slots;
  std::vector<uint32_t> base_count;  // entries by folder
  std::vector<char> base_alive;      // by folder: it exists
  std::vector<std::string> full;     // by file: its bytes at the start, then every write
  // Each file's length before the record, which is also its durable length at the start.
  std::vector<size_t> base_len;
  // The starting inodes, reused when a replay leaves a file unchanged so their cached digests are
  // kept.
  std::vector<std::shared_ptr<Inode>> base_inode;
  // The last replay.
  std::vector<Ref> state;
  std::vector<uint32_t> count;
  std::vector<char> alive;
  // How many bytes of full were written and how many flushed in this replay.
  std::vector<size_t> len, durable_len;
  std::vector<std::shared_ptr<Inode>> inode;  // by file
  std::vector<size_t> rank;                   // by file: see KeyBuilder; 0 when not met yet
  std::vector<char> reached;                  // by folder: the root reaches it
  std::vector<size_t> visible;                // the slots the root reaches, in path order
  // Contents met before, by file, bytes kept and zeros after them.
  std::map<std::tuple<size_t, size_t, size_t>, std::shared_ptr<Inode>> contents;

  explicit Impl(const MemFs& b) : before(b) {}
};

// One pass finds each folder's path, from before or its kMakeDir, and sizes the tables to cover
// every number used. Slots are keyed by folder number and base name, so a name removed and made
// again reuses one slot. Then the starting disk and the operations are recorded in slot form.
CutReplayer::CutReplayer(const MemFs& before, const std::vector<DiskOp>& ops) : impl_(new Impl(before)) {
  Impl& m = *impl_;
  // Folder 0, the root, has path "".
  std::map<size_t, std::string> folder_path = {{0, ""}};
  size_t folders = before.next_dir_, files = before.next_file_;
  for (const auto& kv : before.nodes_)
    if (kv.second.dir) folder_path[kv.second.id] = kv.first;
  for (const DiskOp& op : ops) {
    if (op.kind == DiskOp::kMakeDir) folder_path[op.file] = op.path;
    if (op.kind == DiskOp::kMakeDir || op.kind == DiskOp::kRemoveDir)
      folders = std::max(folders, op.file + 1);
    else if (op.kind != DiskOp::kSyncDir)
      files = std::max(files, op.file + 1);
    folders = std::max({folders, op.dir + 1, op.dir2 + 1});
  }
  std::map<std::pair<size_t, std::string>, size_t> slot_of;
  auto slot = [&](size_t dir, const std::string& path) {
    auto [it, fresh] = slot_of.emplace(std::make_pair(dir, BaseName(path)), m.slots.size());
    if (fresh) {
      // at() throws if an operation names a folder whose path is unknown.
      const std::string full = ChildPrefix(folder_path.at(dir)) + BaseName(path);
      m.slots.push_back(Impl::Slot{dir, full, PathHash(full)});
    }
    return it->second;
  };

  m.base_count.assign(folders, 0);
  m.base_alive.assign(folders, 0);
  // The root exists in every replay.
  m.base_alive[0] = 1;
  m.full.resize(files);
  m.base_len.assign(files, 0);
  m.base_inode.resize(files);
  std::vector<std::pair<size_t, Impl::Ref>> start;
  for (const auto& kv : before.nodes_) {
    if (kv.first.empty()) continue;
    const MemFs::Node& n = kv.second;
    Impl::Ref ref;
    ref.type = n.dir ? 2 : 1;
    ref.id = n.id;
    const size_t dir = before.ParentOf(kv.first)->id;
    // Every non-root node of before sits in a folder, so ParentOf is non-null here.
    start.emplace_back(slot(dir, kv.first), ref);
    ++m.base_count[dir];
    if (n.dir) {
      m.base_alive[n.id] = 1;
    } else {
      m.full[n.id] = n.inode->data;
      m.base_len[n.id] = n.inode->data.size();
      m.base_inode[n.id] = n.inode;
    }
  }
  for (const DiskOp& op : ops) {
    Impl::Op o;
    o.kind = op.kind;
    o.id = op.file;
    o.dir = op.dir;
    o.dir2 = op.dir2;
    switch (op.kind) {
      case DiskOp::kWrite:
        // full collects every write, so any prefix length can be cut from it later.
        m.full[op.file] += op.data;
        o.size = op.data.size();
        break;
      case DiskOp::kRename:
        o.a = slot(op.dir, op.path);
        o.b = slot(op.dir2, op.path2);
        break;
      // A link adds only the new name; the source name is untouched.
      case DiskOp::kLink: o.b = slot(op.dir, op.path2); break;
      case DiskOp::kCreate:
      case DiskOp::kRemoveFile:
      case DiskOp::kMakeDir:
      case DiskOp::kRemoveDir: o.a = slot(op.dir, op.path); break;
      default: break;
    }
    m.ops.push_back(o);
  }
  // base_slots is sized only now because the operations added slots after the starting pass.
  m.base_slots.resize(m.slots.size());
  for (const auto& kv : start) m.base_slots[kv.first] = kv.second;
  m.order.resize(m.slots.size());
  for (size_t i = 0; i < m.order.size(); ++i) m.order[i] = i;
  // Sorting by path string matches nodes_'s map order, which Replay's key and Disk()'s hinted
  // inserts depend on.
  std::sort(m.order.begin(), m.order.end(), [&](size_t a, size_t b) { return m.slots[a].path < m.slots[b].path; });
}

CutReplayer::~CutReplayer() = default;

// Resets to the starting disk, applies ops[0, count) except lost entry changes (writes, flushes
// and syncs run even if listed), then hashes what the root reaches.
std::string CutReplayer::Replay(const Cut& cut) {
  Impl& m = *impl_;
  typedef Impl::Ref Ref;
  m.state = m.base_slots;
  m.count = m.base_count;
  m.alive = m.base_alive;
  m.len = m.base_len;
  m.durable_len = m.base_len;
  // A change survives only with what it needs: its folder, a free name, the
  // name it renames or removes; a folder is removed only when empty. What
  // the root does not reach through names is lost.
  auto put = [&](size_t slot, Ref ref) {
    m.state[slot] = ref;
    ++m.count[m.slots[slot].dir];
  };
  auto take = [&](size_t slot) {
    m.state[slot] = Ref();
    --m.count[m.slots[slot].dir];
  };
  // A name is free only while its folder exists and the slot is empty, so nothing lands in a
  // folder whose making was lost or that was removed.
  auto free = [&](size_t slot) { return m.alive[m.slots[slot].dir] && m.state[slot].type == 0; };
  size_t next_lost = 0;
  for (size_t i = 0; i < cut.count; ++i) {
    const Impl::Op& op = m.ops[i];
    while (next_lost < cut.lost.size() && cut.lost[next_lost] < i) ++next_lost;
    if (next_lost < cut.lost.size() && cut.lost[next_lost] == i && op.kind != DiskOp::kWrite &&
        op.kind != DiskOp::kFlush && op.kind != DiskOp::kSyncDir) {
      if (op.kind == DiskOp::kMakeDir) m.alive[op.id] = 1;  // made, but with no name: nothing in it is reachable
      continue;
    }
    Ref file, folder;
    file.type = 1;
    folder.type = 2;
    file.id = folder.id = op.id;
    switch (op.kind) {
      case DiskOp::kWrite: m.len[op.id] += op.size; break;
      case DiskOp::kFlush: m.durable_len[op.id] = m.len[op.id]; break;
      case DiskOp::kCreate:
        if (free(op.a)) put(op.a, file);
        break;
      case DiskOp::kRename:
        // Only when the source still holds this file and the target is free; otherwise both tables
        // stay as they were.
        if (m.state[op.a] == file && free(op.b)) {
          take(op.a);
          put(op.b, file);
        }
        break;
      case DiskOp::kLink:
        if (free(op.b)) put(op.b, file);
        break;
      case DiskOp::kRemoveFile:
        // Only when the name still holds this file; if the create was lost, the removal does
        // nothing.
        if (m.state[op.a] == file) take(op.a);
        break;
      case DiskOp::kMakeDir:
        m.alive[op.id] = 1;
        if (free(op.a)) put(op.a, folder);
        break;
      case DiskOp::kRemoveDir:
        // Only when the slot holds this folder and it has no entries; clearing alive makes later
        // names in it not free.
        if (m.state[op.a] == folder && m.count[op.id] == 0) {
          take(op.a);
          m.alive[op.id] = 0;
        }
        break;
      case DiskOp::kSyncDir: break;
    }
  }

  // Each file's contents: a prefix of what was written to it, and zeros
  // where unflushed data was lost.
  m.inode.assign(m.full.size(), nullptr);
  // Memoized per file for this replay. Written 10, flushed at 4: kKept keeps 10; kCutBack keeps 4;
  // kZeroed keeps 4 and adds 6 zeros. Since full begins with the starting bytes, keeping exactly
  // base_len without zeros is the starting content, so that inode is reused; other results are
  // cached across replays by (file, kept, zeros).
  auto content = [&](size_t id) -> std::shared_ptr<Inode>& {
    std::shared_ptr<Inode>& n = m.inode[id];
    if (n) return n;
    size_t keep = m.len[id], zeros = 0;
    const bool unflushed = m.durable_len[id] != m.len[id];
    // With only_file set, every other file keeps all its data.
    const LostData how = cut.only_file == Cut::kEveryFile || cut.only_file == id ? cut.data : LostData::kKept;
    if (unflushed && how != LostData::kKept) {
      keep = m.durable_len[id];
      if (how == LostData::kZeroed) zeros = m.len[id] - keep;
    }
    if (zeros == 0 && keep == m.base_len[id] && m.base_inode[id]) return n = m.base_inode[id];
    std::shared_ptr<Inode>& known = m.contents[std::make_tuple(id, keep, zeros)];
    if (!known) {
      known = std::make_shared<Inode>();
      known->data = m.full[id].substr(0, keep) + std::string(zeros, '\0');
      known->durable = known->data;
    }
    return n = known;
  };
  KeyBuilder key;
  m.rank.assign(m.full.size(), 0);
  m.reached.assign(m.alive.size(), 0);
  m.reached[0] = 1;
  m.visible.clear();
  size_t files = 0;
  // Path order puts "a" before "a\x", so a folder's reached flag is set before its entries are
  // met; entries of a folder the root does not reach are skipped.
  for (size_t slot : m.order) {  // a folder's name comes before its entries
    const Ref& r = m.state[slot];
    if (r.type == 0 || !m.reached[m.slots[slot].dir]) continue;
    m.visible.push_back(slot);
    if (r.type == 2) {
      m.reached[r.id] = 1;
      key.Folder(m.slots[slot].hash);
      continue;
    }
    // rank is 1-based here so 0 can mean not met; subtracting 1 matches Key()'s 0-based ranks.
    if (!m.rank[r.id]) m.rank[r.id] = ++files;
    key.File(m.slots[slot].hash, m.rank[r.id] - 1, *content(r.id));
  }
  return key.Finish();
}

// Numbering counters are set beyond every number used, so files or folders made on this disk get
// new numbers.
MemFs CutReplayer::Disk() {
  Impl& m = *impl_;
  MemFs disk;
  disk.next_file_ = std::max(impl_->before.next_file_, m.full.size());
  disk.next_dir_ = std::max(impl_->before.next_dir_, m.alive.size());
  disk.ordered_volume = m.before.ordered_volume;
  for (size_t slot : m.visible) {
    const Impl::Ref& r = m.state[slot];
    MemFs::Node n;  // in path order: each goes at the end
    n.dir = r.type == 2;
    n.id = r.id;
    if (!n.dir) n.inode = m.inode[r.id];
    // visible is in path order, so each node is inserted at the end.
    disk.nodes_.emplace_hint(disk.nodes_.end(), m.slots[slot].path, std::move(n));
  }
  return disk;
}

// A single replay of one cut, building the disk it leaves.
MemFs DiskAfterCut(const MemFs& before, const std::vector<DiskOp>& ops, const Cut& cut) {
  CutReplayer replayer(before, ops);
  replayer.Replay(cut);
  return replayer.Disk();
}

std::vector<size_t> PendingChanges(const std::vector<DiskOp>& ops, size_t count) {
  // What each change needs (see CutReplayer::Replay()): the change that
  // freed its new name, the one that made the name it renames or removes;
  // a folder's removal, every change that emptied it. (A change in a folder
  // needs the folder, not its name: that the name is durable is the
  // parent's sync's business.)
  typedef std::pair<size_t, std::string> Name;
  // made maps a name to the last change that put something there, freed to the last that took it
  // away: create "f", remove it, create it again gives the removal needing the first create and
  // the second create needing the removal.
  std::map<Name, size_t> made, freed;
  std::map<size_t, std::vector<size_t>> emptied;
  std::vector<std::vector<size_t>> needs(count);
  for (size_t i = 0; i < count; ++i) {
    const DiskOp& op = ops[i];
    auto need = [&](const auto& by, const auto& key) {
      auto it = by.find(key);
      if (it != by.end()) needs[i].push_back(it->second);
    };
    auto into = [&](size_t dir, const std::string& path) {
      const Name name(dir, BaseName(path));
      need(freed, name);
      made[name] = i;
    };
    auto out_of = [&](size_t dir, const std::string& path) {
      const Name name(dir, BaseName(path));
      need(made, name);
      made.erase(name);
      freed[name] = i;
      // Every removal out of a folder is kept, so a later removal of that folder needs each of
      // them.
      emptied[dir].push_back(i);
    };
    switch (op.kind) {
      case DiskOp::kCreate: into(op.dir, op.path); break;
      case DiskOp::kRename:
        out_of(op.dir, op.path);
        into(op.dir2, op.path2);
        break;
      case DiskOp::kLink: into(op.dir, op.path2); break;
      case DiskOp::kRemoveFile: out_of(op.dir, op.path); break;
      case DiskOp::kMakeDir: into(op.dir, op.path); break;
      case DiskOp::kRemoveDir:
        out_of(op.dir, op.path);
        needs[i].insert(needs[i].end(), emptied[op.file].begin(), emptied[op.file].end());
        break;
      default: break;
    }
  }
  // Backwards: a change is durable once each folder it edits was synced
  // after it, or when a durable change needs it.
  std::set<size_t> synced;
  std::vector<bool> needed(count);
  std::vector<size_t> pending;
  // Walking backwards meets each sync before the changes it covers, and a durable change marks
  // what it needs before the walk reaches it.
  for (size_t i = count; i-- > 0;) {
    const DiskOp& op = ops[i];
    if (op.kind == DiskOp::kSyncDir) synced.insert(op.dir);
    if (!op.IsEntryChange()) continue;
    const bool durable =
        needed[i] || (synced.count(op.dir) && (op.kind != DiskOp::kRename || synced.count(op.dir2)));
    if (!durable) {
      pending.push_back(i);
      continue;
    }
    for (size_t j : needs[i]) needed[j] = true;
  }
  // Collected backwards, so reversed to ascending order.
  std::reverse(pending.begin(), pending.end());
  return pending;
}

// An empty write does not make a file unflushed, and a flush clears it; the set yields ascending,
// distinct file numbers.
std::vector<size_t> UnflushedFiles(const std::vector<DiskOp>& ops, size_t count) {
  std::set<size_t> unflushed;
  for (size_t i = 0; i < count; ++i) {
    if (ops[i].kind == DiskOp::kWrite && !ops[i].data.empty()) unflushed.insert(ops[i].file);
    if (ops[i].kind == DiskOp::kFlush) unflushed.erase(ops[i].file);
  }
  return std::vector<size_t>(unflushed.begin(), unflushed.end());
}

}  // namespace olktest
