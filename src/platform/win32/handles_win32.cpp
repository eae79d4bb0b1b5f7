// The Win32 routines of the platform layer that take no path: calls on
// handles already open, and the thread's last error. The installer's side
// (platform_win32.cpp, ANSI paths) and the authoring tool's side
// (tool_files_win32.cpp, UTF-8 paths through the wide calls) differ only in
// how they name files, so both libraries compile this one file. It stays
// within the stub's limits: system calls only, nothing of the C++ runtime.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "platform/platform.h"

namespace platform {

namespace file {
uint32_t Size(Handle file) { return GetFileSize(file, nullptr); }
uint32_t Seek(Handle file, int32_t distance, uint32_t method) {
  return SetFilePointer(file, distance, nullptr, method);
}
bool Read(Handle file, void* buffer, uint32_t count, uint32_t* done) {
  DWORD got = 0;
  BOOL ok = ReadFile(file, buffer, count, &got, nullptr);
  if (done) *done = got;
  return ok != 0;
}
bool Write(Handle file, const void* buffer, uint32_t count, uint32_t* done) {
  DWORD put = 0;
  BOOL ok = WriteFile(file, buffer, count, &put, nullptr);
  if (done) *done = put;
  return ok != 0;
}
void Close(Handle handle) { CloseHandle(handle); }
}  // namespace file

namespace mapping {
const void* MapView(Handle mapping, uint32_t offset, uint32_t size) {
  return MapViewOfFile(mapping, FILE_MAP_READ, 0, offset, size);
}
void UnmapView(const void* base) { UnmapViewOfFile(base); }
uint32_t AllocationGranularity() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwAllocationGranularity;
}
}  // namespace mapping

namespace process {
uint32_t LastError() { return GetLastError(); }
void SetLastError(uint32_t code) { ::SetLastError(code); }
}  // namespace process

}  // namespace platform
