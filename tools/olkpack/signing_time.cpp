#include "signing_time.h"

#include <stdlib.h>

#include <vector>

#include "system/file_time.h"
#include "system/host_system.h"

bool TimeFromEnvironment(int64_t* seconds, bool* set, std::string& cause) {
  const char* text = getenv("SOURCE_DATE_EPOCH");
  *set = text != nullptr;
  if (!*set) return true;
  const std::string value = text;
  // Up to 4102444800 (2100): beyond it no signer or verifier agrees.
  bool digits = !value.empty() && value.size() <= 10;
  for (char c : value) digits = digits && c >= '0' && c <= '9';
  if (!digits || strtoll(value.c_str(), nullptr, 10) > 4102444800ll) {
    cause = "not a count of seconds since 1970 up to 2100: \"" + value + "\"";
    return false;
  }
  *seconds = strtoll(value.c_str(), nullptr, 10);
  return true;
}

namespace {

bool Excluded(const olk::BuildOptions& options, const std::string& path, bool folder) {
  for (const std::string& pattern : options.exclude)
    if (olk::MatchesExcludePattern(pattern, path, folder)) return true;
  return false;
}

}  // namespace

bool NewestFileTime(const TreeChoice& choice, const olk::BuildOptions& options, const std::string& dir,
                    int64_t* seconds, std::string& file, std::string& cause) {
  *seconds = 0;
  std::unique_ptr<olk::FileSystem> tree = choice.OpenTree(dir);
  // Folders still to read: the tree's own path ('\' between names) and
  // the native one.
  std::vector<std::pair<std::string, std::string>> pending = {{"", dir}};
  while (!pending.empty()) {
    const auto [path, native] = pending.back();
    pending.pop_back();
    std::vector<olk::DirEntry> entries;
    if (tree->List(path, &entries) != olk::IoStatus::kOk) {
      file = native;
      cause = "cannot be listed: " + host::LastErrorText();
      return false;
    }
    for (const olk::DirEntry& e : entries) {
      const std::string child = path.empty() ? e.name : path + "\\" + e.name;
      const std::string childNative = host::JoinPath(native, e.name);
      // Links, pipes and devices are refused or skipped by the diff itself.
      if (e.type == olk::EntryType::kDirectory && !Excluded(options, child, true)) {
        pending.push_back({child, childNative});
      } else if (e.type == olk::EntryType::kFile && !Excluded(options, child, false)) {
        int64_t t = 0;
        std::string why;
        if (!host::ModifiedAt(childNative, &t, &why)) {
          file = childNative;
          cause = "cannot be read: " + why;
          return false;
        }
        if (t > *seconds) *seconds = t;
      }
    }
  }
  return true;
}
