/*
 * Walks one build tree through the engine's walker, skipping excluded paths and everything below
 * them, and hands each remaining entry to the caller. Native paths are joined from a map of
 * visited folders, which works because a folder is seen before its entries.
 */
#include "tree_walk.h"

#include <map>
#include <memory>

#include "system/host_system.h"

bool WalkTree(const TreeChoice& choice, const olk::BuildOptions& options, const std::string& dir,
              const std::function<bool(olk::FileSystem&, const TreeItem&)>& visit, std::string& file,
              std::string& cause) {
  std::unique_ptr<olk::FileSystem> tree = choice.OpenTree(dir);
  // The native path of each folder visited, to join its entries' names to
  // (a name may hold a '\' where the system allows it).
  std::map<std::string, std::string> folders = {{"", dir}};
  olk::IoStatus listed;
  std::string folder;
  const bool walked = olk::WalkBuildTree(*tree, [&](const std::string& path, const olk::DirEntry& e) {
    const bool isFolder = e.type == olk::EntryType::kDirectory;
    if (olk::ExcludedFromBuild(options.exclude, path, isFolder)) return olk::WalkAnswer::kLeaveOut;
    // For path "a\b\c" with name "c", the parent is "a\b" (5 - 1 - 1 = 3 characters); a top-level
    // entry, whose path is its name, has parent "".
    const std::string parent = path.size() == e.name.size() ? "" : path.substr(0, path.size() - e.name.size() - 1);
    TreeItem item;
    item.path = path;
    item.native = host::JoinPath(folders[parent], e.name);
    item.type = e.type;
    item.mode = e.mode;
    if (!visit(*tree, item)) return olk::WalkAnswer::kStop;
    if (isFolder) folders[path] = item.native;
    return olk::WalkAnswer::kGoOn;
  }, &listed, &folder);
  // When visit stopped the walk, listed stays kOk, and file and cause stay as visit set them.
  if (!walked && listed != olk::IoStatus::kOk) {
    file = folders[folder];
    cause = std::string("cannot be listed: ") + olk::IoStatusName(listed);
  }
  return walked;
}
