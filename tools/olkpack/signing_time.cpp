/*
 * Finds a fixed signing time: TimeFromEnvironment reads SOURCE_DATE_EPOCH strictly, and
 * NewestFileTime walks a build tree for the latest modification time among its regular files.
 */
#include "signing_time.h"

#include <stdlib.h>

#include <algorithm>

#include "system/file_time.h"
#include "tree_walk.h"

bool TimeFromEnvironment(int64_t* seconds, bool* set, std::string& cause) {
  const char* text = getenv("SOURCE_DATE_EPOCH");
  *set = text != nullptr;
  // Unset is not an error, and seconds is left untouched.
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

bool NewestFileTime(const TreeChoice& choice, const olk::BuildOptions& options, const std::string& dir,
                    int64_t* seconds, std::string& file, std::string& cause) {
  *seconds = 0;
  // Links, pipes and devices are the diff's to refuse or skip.
  return WalkTree(choice, options, dir, [&](olk::FileSystem&, const TreeItem& item) {
    if (item.type != olk::EntryType::kFile) return true;
    int64_t t = 0;
    std::string why;
    // An unreadable time stops with the file's native path and the reason.
    if (!host::ModifiedAt(item.native, &t, &why)) {
      file = item.native;
      cause = "cannot be read: " + why;
      return false;
    }
    *seconds = std::max(*seconds, t);
    return true;
  }, file, cause);
}
