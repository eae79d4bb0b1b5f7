/*
 * Presents an install folder as it would look after renames, file and folder removals and folder
 * creations, without touching the real one. Each such change is recorded in changes_, keyed by
 * exact path, and every query first asks Find() whether the path or a folder above it was changed
 * before falling back to the base FileSystem. A moved file is recorded with its origin, the base
 * path where its bytes still are, so reads, stats and probes of it go there. A removal is a kNone
 * entry that also hides everything below it. The mutating calls check their preconditions through
 * this merged Stat() and List() view; CreateNew() always refuses, and nothing is passed on to the
 * base.
 */
#include "dry_run_fs.h"

namespace olk {

namespace {

// Everything before the last backslash, or empty for a name with none: "a\\b\\c" gives "a\\b", and
// "c" gives the empty path, which List() treats as the top folder.
std::string ParentOf(const std::string& path) {
  const size_t cut = path.rfind('\\');
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

}  // namespace

/* A changed folder was made here (a folder below it was emptied first), so
 * below a changed entry nothing of the folder below is left. */
const DryRunFs::Changed* DryRunFs::Find(const std::string& path) const {
  // A kNone entry returned for anything below a changed folder, so that it reads as absent.
  static const Changed kGone;
  if (changes_.empty()) return nullptr;
  auto it = changes_.find(path);
  if (it != changes_.end()) return &it->second;
  // Walks the ancestors from nearest to farthest: for "a\\b\\c" it tries "a\\b", then "a". After a
  // cut at 0 the loop stops instead of searching again from cut - 1, which would wrap around.
  for (size_t cut = path.rfind('\\'); cut != std::string::npos; cut = cut ? path.rfind('\\', cut - 1) : std::string::npos)
    if (changes_.count(path.substr(0, cut))) return &kGone;
  return nullptr;
}

// A changed entry reports kOk even when removed, with type kNone. The callers below take kOk with
// kNone to mean absent.
IoStatus DryRunFs::Stat(const std::string& path, EntryInfo* info) {
  const Changed* c = Find(path);
  if (!c) return base_.Stat(path, info);
  *info = EntryInfo();
  if (c->type == EntryType::kFile) {
    // A moved file takes its size and other fields from its origin, and a failure to stat the
    // origin is passed on; a made folder gets only its type.
    IoStatus s = base_.Stat(c->origin, info);
    if (s != IoStatus::kOk) return s;
    info->type = EntryType::kFile;
  } else {
    info->type = c->type;
  }
  return IoStatus::kOk;
}

IoStatus DryRunFs::OpenRead(const std::string& path, std::unique_ptr<File>* out) {
  const Changed* c = Find(path);
  if (!c) return base_.OpenRead(path, out);
  if (c->type == EntryType::kFile) return base_.OpenRead(c->origin, out);
  // A made folder cannot be read as a file; a removed entry, or one beneath a changed folder, is
  // not found.
  return c->type == EntryType::kDirectory ? IoStatus::kIsDirectory : IoStatus::kNotFound;
}

IoStatus DryRunFs::CreateNew(const std::string& path, std::unique_ptr<File>* out) {
  (void)path;
  // out is cleared so that no file is handed back. WriteJournal() run against this view therefore
  // fails with kAccessDenied.
  out->reset();
  return IoStatus::kAccessDenied; /* nothing is written here */
}

IoStatus DryRunFs::Rename(const std::string& from, const std::string& to) {
  EntryInfo f, t, parent;
  IoStatus s = Stat(from, &f);
  if (s == IoStatus::kOk) s = Stat(to, &t);
  // All three stats must succeed before any type is judged; the destination's parent must be a
  // folder in this view, for example one made earlier by MakeDir().
  if (s == IoStatus::kOk) s = Stat(ParentOf(to), &parent);
  if (s != IoStatus::kOk) return s;
  // The checks run in a fixed order: a link on either side, then a missing or folder source, then
  // an existing destination, then a missing parent.
  if (f.type == EntryType::kLink || t.type == EntryType::kLink) return IoStatus::kLink;
  if (f.type != EntryType::kFile) return f.type == EntryType::kNone ? IoStatus::kNotFound : IoStatus::kIsDirectory;
  if (t.type != EntryType::kNone) return IoStatus::kExists;
  if (parent.type != EntryType::kDirectory) return IoStatus::kNotFound;
  const Changed* c = Find(from);
  Changed moved;
  moved.type = EntryType::kFile;
  // A file moved twice keeps its first origin: a to b, then b to c, records c with origin a, since
  // b exists only here.
  moved.origin = c ? c->origin : from;
  changes_[to] = moved;
  // The source becomes a kNone marker, so both it and the base entry behind it read as absent.
  changes_[from] = Changed();
  return IoStatus::kOk;
}

IoStatus DryRunFs::RemoveFile(const std::string& path) {
  EntryInfo info;
  IoStatus s = Stat(path, &info);
  if (s != IoStatus::kOk) return s;
  if (info.type == EntryType::kLink) return IoStatus::kLink;
  if (info.type != EntryType::kFile)
    return info.type == EntryType::kNone ? IoStatus::kNotFound : IoStatus::kIsDirectory;
  changes_[path] = Changed();
  return IoStatus::kOk;
}

IoStatus DryRunFs::MakeDir(const std::string& path) {
  EntryInfo info, parent;
  IoStatus s = Stat(path, &info);
  if (s == IoStatus::kOk) s = Stat(ParentOf(path), &parent);
  if (s != IoStatus::kOk) return s;
  if (info.type == EntryType::kLink) return IoStatus::kLink;
  if (info.type != EntryType::kNone) return IoStatus::kExists;
  if (parent.type != EntryType::kDirectory) return IoStatus::kNotFound;
  // Sets only the type, over the absent or kNone entry that Stat() allowed. Because Find() hides
  // everything below a changed folder, base entries under a path that was removed stay hidden
  // after it is made again.
  changes_[path].type = EntryType::kDirectory;
  return IoStatus::kOk;
}

IoStatus DryRunFs::RemoveDir(const std::string& path) {
  EntryInfo info;
  IoStatus s = Stat(path, &info);
  if (s != IoStatus::kOk) return s;
  if (info.type == EntryType::kLink) return IoStatus::kLink;
  if (info.type != EntryType::kDirectory)
    return info.type == EntryType::kNone ? IoStatus::kNotFound : IoStatus::kNotDirectory;
  std::vector<DirEntry> entries;
  // Emptiness is judged on the merged listing, so a folder whose base files were all moved or
  // removed here can be removed.
  s = List(path, &entries);
  if (s != IoStatus::kOk) return s;
  if (!entries.empty()) return IoStatus::kNotEmpty;
  changes_[path] = Changed();
  return IoStatus::kOk;
}

IoStatus DryRunFs::List(const std::string& path, std::vector<DirEntry>* out) {
  out->clear();
  const Changed* c = Find(path);
  if (!c) {
    IoStatus s = base_.List(path, out);
    if (s != IoStatus::kOk) return s;
  } else if (c->type != EntryType::kDirectory) {
    return c->type == EntryType::kNone ? IoStatus::kNotFound : IoStatus::kNotDirectory;
  }
  const std::string prefix = path.empty() ? path : path + "\\";
  // Keys that start with the prefix sit together in the sorted map, so the scan begins at
  // lower_bound and stops at the first key without it. For the top folder the prefix is empty and
  // every key is a candidate.
  for (auto it = changes_.lower_bound(prefix); it != changes_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
       ++it) {
    const std::string name = it->first.substr(prefix.size());
    // Only direct children count: for d, a deeper key such as "d\\s\\f" is skipped, and the base
    // entry for s stays.
    if (name.empty() || name.find('\\') != std::string::npos) continue;
    for (size_t i = 0; i < out->size(); ++i) {
      if ((*out)[i].name != name) continue;
      out->erase(out->begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
    if (it->second.type == EntryType::kNone) continue;
    EntryInfo info;
    // Type and size come from Stat(), so a moved file shows its origin's size. For example, if
    // base d lists x and z, and changes remove d\\x and move a file to d\\y, the result is z, y.
    if (Stat(it->first, &info) != IoStatus::kOk || info.type == EntryType::kNone) continue;
    out->push_back(DirEntry{name, info.type, info.size});
  }
  return IoStatus::kOk;
}

IoStatus DryRunFs::SyncDir(const std::string& path) {
  EntryInfo info;
  IoStatus s = Stat(path, &info);
  if (s != IoStatus::kOk) return s;
  // Nothing is written here, so there is nothing to sync; the call only checks that the path is a
  // folder.
  return info.type == EntryType::kDirectory ? IoStatus::kOk : IoStatus::kNotFound;
}

IoStatus DryRunFs::MarkHidden(const std::string& path) {
  (void)path;
  // Hidden marks are not recorded; the call succeeds without effect.
  return IoStatus::kOk;
}

/* A file moved here is asked about where it is (its own marks; the
 * folders differ only between the client's and the staging folder); a
 * folder made here is the run's own. */
IoStatus DryRunFs::ProbeChange(const std::string& path, Change change) {
  const Changed* c = Find(path);
  if (!c) return base_.ProbeChange(path, change);
  if (c->type == EntryType::kFile) return base_.ProbeChange(c->origin, change);
  return c->type == EntryType::kDirectory ? IoStatus::kOk : IoStatus::kNotFound;
}

}  // namespace olk
