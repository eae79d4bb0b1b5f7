// What stands at a path before olkpack writes there, and whether two paths
// are one file: outputs are only ever regular files, and never one of the
// command's own inputs, under whatever name. One side for POSIX
// (path_kind_posix.cpp), one for Win32 (path_kind_win32.cpp).
#pragma once

#include <stdint.h>

#include <string>

namespace host {

enum class PathKind { kMissing, kFile, kFolder, kLink, kPipe, kDevice, kOther, kUnknown };

/*! KindOf() :
 *  What `path` itself is: a symbolic link (or other reparse point) is
 *  kLink, not what it points to. kUnknown when it cannot be looked at
 *  (a folder on the way cannot be read). */
PathKind KindOf(const std::string& path);

/*! DescribeKind() :
 *  "a symbolic link", "a folder", "a named pipe", ... for error lines. */
const char* DescribeKind(PathKind kind);

/*! FileIdentity :
 *  A file whatever its name: device and inode on POSIX, volume serial and
 *  file index on Win32. */
struct FileIdentity {
  uint64_t volume = 0;
  uint64_t index = 0;
  bool operator==(const FileIdentity& o) const { return volume == o.volume && index == o.index; }
};

/*! IdentityOf() :
 *  The identity of what `path` names (links followed).
 *  @return : false when nothing can be opened there. */
bool IdentityOf(const std::string& path, FileIdentity* identity);

}  // namespace host
