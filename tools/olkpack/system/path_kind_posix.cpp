// POSIX side of path_kind.h.
#include <errno.h>
#include <sys/stat.h>

#include "system/path_kind.h"

namespace host {

// lstat looks at the link itself, so a symbolic link is kLink; only ENOENT counts as missing, so a
// refused search of a folder on the way gives kUnknown.
PathKind KindOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? PathKind::kMissing : PathKind::kUnknown;
  if (S_ISREG(st.st_mode)) return PathKind::kFile;
  if (S_ISDIR(st.st_mode)) return PathKind::kFolder;
  if (S_ISLNK(st.st_mode)) return PathKind::kLink;
  if (S_ISFIFO(st.st_mode)) return PathKind::kPipe;
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return PathKind::kDevice;
  return PathKind::kOther;
}

// stat follows links, so two names for one file, through a link or a hard link, give equal
// identities; on failure identity is left untouched.
bool IdentityOf(const std::string& path, FileIdentity* identity) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  identity->volume = static_cast<uint64_t>(st.st_dev);
  identity->index = static_cast<uint64_t>(st.st_ino);
  return true;
}

}  // namespace host
