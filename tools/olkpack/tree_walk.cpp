#include "tree_walk.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "system/host_system.h"

namespace {

bool Excluded(const olk::BuildOptions& options, const std::string& path, bool folder) {
  for (const std::string& pattern : options.exclude)
    if (olk::MatchesExcludePattern(pattern, path, folder)) return true;
  return false;
}

bool WalkFolder(olk::FileSystem& tree, const olk::BuildOptions& options, const TreeItem& folder,
                const std::function<bool(olk::FileSystem&, const TreeItem&)>& visit, std::string& file,
                std::string& cause) {
  std::vector<olk::DirEntry> entries;
  const olk::IoStatus listed = tree.List(folder.path, &entries);
  if (listed != olk::IoStatus::kOk) {
    file = folder.native;
    cause = std::string("cannot be listed: ") + olk::IoStatusName(listed);
    return false;
  }
  std::sort(entries.begin(), entries.end(),
            [](const olk::DirEntry& a, const olk::DirEntry& b) { return a.name < b.name; });
  for (const olk::DirEntry& e : entries) {
    TreeItem item;
    item.path = folder.path.empty() ? e.name : folder.path + "\\" + e.name;
    item.native = host::JoinPath(folder.native, e.name);
    item.type = e.type;
    item.mode = e.mode;
    const bool isFolder = e.type == olk::EntryType::kDirectory;
    if (Excluded(options, item.path, isFolder)) continue;
    if (!visit(tree, item)) return false;
    if (isFolder && !WalkFolder(tree, options, item, visit, file, cause)) return false;
  }
  return true;
}

}  // namespace

bool WalkTree(const TreeChoice& choice, const olk::BuildOptions& options, const std::string& dir,
              const std::function<bool(olk::FileSystem&, const TreeItem&)>& visit, std::string& file,
              std::string& cause) {
  std::unique_ptr<olk::FileSystem> tree = choice.OpenTree(dir);
  TreeItem root;
  root.native = dir;
  root.type = olk::EntryType::kDirectory;
  return WalkFolder(*tree, options, root, visit, file, cause);
}
