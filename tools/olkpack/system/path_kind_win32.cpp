// Win32 side of path_kind.h: attributes and file indexes through wide calls
// on long-form paths.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "system/host_system.h"
#include "system/path_kind.h"

namespace host {

namespace {

// Opens what `path` names for its attributes only (folders too); links
// followed unless `ownself`.
HANDLE OpenForQuery(const std::string& path, bool ownself) {
  const std::wstring full = LongPath(path);
  if (full.empty()) return INVALID_HANDLE_VALUE;
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (ownself ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  return CreateFileW(full.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, flags, nullptr);
}

}  // namespace

PathKind KindOf(const std::string& path) {
  const std::wstring full = LongPath(path);
  if (full.empty()) return PathKind::kUnknown;
  const DWORD attributes = GetFileAttributesW(full.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? PathKind::kMissing : PathKind::kUnknown;
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return PathKind::kLink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return PathKind::kFolder;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return PathKind::kDevice;
  // Pipes and consoles answer too: only a file on a disk is a regular file.
  HANDLE h = OpenForQuery(path, true);
  if (h == INVALID_HANDLE_VALUE) return PathKind::kUnknown;
  const DWORD type = GetFileType(h);
  CloseHandle(h);
  if (type == FILE_TYPE_PIPE) return PathKind::kPipe;
  if (type == FILE_TYPE_CHAR) return PathKind::kDevice;
  return type == FILE_TYPE_DISK ? PathKind::kFile : PathKind::kOther;
}

bool IdentityOf(const std::string& path, FileIdentity* identity) {
  HANDLE h = OpenForQuery(path, false);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool known = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (!known) return false;
  identity->volume = info.dwVolumeSerialNumber;
  identity->index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

}  // namespace host
