/* WalkBuildTree() and ExcludedFromBuild(): how a build tree is read, for
 * the builder and for tools that must see a tree as a build sees it. */
#include <algorithm>
#include <vector>

#include "olkeng/build.h"

namespace olk {

namespace {

/* False when the walk is to end: stopped, or `dir` not listed. */
bool WalkFolder(FileSystem& fs, const std::string& dir,
                const std::function<WalkAnswer(const std::string&, const DirEntry&)>& visit, IoStatus* status,
                std::string* folder) {
  std::vector<DirEntry> entries;
  *status = fs.List(dir, &entries);
  if (*status != IoStatus::kOk) {
    *folder = dir;
    return false;
  }
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  for (const DirEntry& e : entries) {
    const std::string path = dir.empty() ? e.name : dir + "\\" + e.name;
    const WalkAnswer answer = visit(path, e);
    if (answer == WalkAnswer::kStop) return false;
    if (answer == WalkAnswer::kGoOn && e.type == EntryType::kDirectory &&
        !WalkFolder(fs, path, visit, status, folder))
      return false;
  }
  return true;
}

}  // namespace

bool ExcludedFromBuild(const std::vector<std::string>& exclude, const std::string& path, bool folder) {
  for (const std::string& pattern : exclude)
    if (MatchesExcludePattern(pattern, path, folder)) return true;
  return false;
}

bool WalkBuildTree(FileSystem& fs, const std::function<WalkAnswer(const std::string&, const DirEntry&)>& visit,
                   IoStatus* status, std::string* folder) {
  *status = IoStatus::kOk;
  return WalkFolder(fs, "", visit, status, folder);
}

}  // namespace olk
