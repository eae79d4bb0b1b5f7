// Win32 side of file_time.h.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "system/file_time.h"
#include "system/host_system.h"

namespace host {

// Reads the last write time with GetFileAttributesExW on the long-form path, then turns FILETIME's
// 100 ns ticks into seconds and subtracts the seconds from 1601 to 1970; an empty long path or a
// failed call leaves the system's text in cause.
bool ModifiedAt(const std::string& path, int64_t* seconds, std::string* cause) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  const std::wstring wide = LongPath(path);
  if (wide.empty() || !GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
    *cause = LastErrorText();
    return false;
  }
  // FILETIME counts 100 ns steps since 1601.
  const uint64_t ticks = static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32 |
                         data.ftLastWriteTime.dwLowDateTime;
  *seconds = static_cast<int64_t>(ticks / 10000000ull) - 11644473600ll;
  return true;
}

}  // namespace host
