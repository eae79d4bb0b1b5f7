// Win32 side of scratch_space.h: a handle that shares no deletion marks a
// scratch file or folder as held (it closes with its process, however that
// ends), and a console control handler removes this run's scratch on
// Ctrl+C, Ctrl+Break or a closed console.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <vector>

#include "system/host_system.h"
#include "system/scratch_registry.h"
#include "system/scratch_space.h"

namespace scratch {

namespace {

// Marks an open file for deletion when its last handle closes: the file
// this run is still writing cannot be deleted by name.
void DeleteThroughHandle(intptr_t hold) {
  FILE_DISPOSITION_INFO dispose = {};
  dispose.DeleteFile = TRUE;
  SetFileInformationByHandle(reinterpret_cast<HANDLE>(hold), FileDispositionInfo, &dispose, sizeof dispose);
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  Registry& r = Tracked();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  for (const TrackedEntry& e : r.entries) {
    if (e.folder) {
      // Our own hold would keep the folder from going.
      if (e.hold != -1) CloseHandle(reinterpret_cast<HANDLE>(e.hold));
      host::RemoveScratchFolder(e.path);
    } else if (!DeleteFileW(host::LongPath(e.path).c_str()) && e.hold != -1) {
      DeleteThroughHandle(e.hold);
    }
  }
  r.entries.clear();
  return FALSE;  // the default handler ends the process
}

HANDLE OpenFolder(const std::wstring& path, DWORD access, DWORD share) {
  return CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

}  // namespace

void RemoveOnInterrupt() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

intptr_t HoldFolder(const std::string& path) {
  const std::wstring full = host::LongPath(path);
  if (full.empty()) return -1;
  HANDLE h = OpenFolder(full, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE);
  return h == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<intptr_t>(h);
}

void Release(intptr_t hold) {
  if (hold != -1) CloseHandle(reinterpret_cast<HANDLE>(hold));
}

void RemoveStale(const std::string& folder, const std::string& prefix) {
  const std::wstring base = host::LongPath(folder);
  if (base.empty()) return;
  std::vector<std::pair<std::string, bool>> found;
  WIN32_FIND_DATAW entry;
  HANDLE h = FindFirstFileW((base + L"\\*").c_str(), &entry);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    std::string name;
    if (!olk::Utf8FromNative(entry.cFileName, &name) || !IsScratchName(name, prefix)) continue;
    // Never through a link.
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
    found.emplace_back(name, (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
  } while (FindNextFileW(h, &entry));
  FindClose(h);
  for (const auto& [name, isFolder] : found) {
    const std::string path = host::JoinPath(folder, name);
    const std::wstring full = host::LongPath(path);
    if (!isFolder) {
      // A live run's handle shares no deletion: this fails while it lives.
      DeleteFileW(full.c_str());
      continue;
    }
    // Likewise for its folder: taking it for deletion fails while held.
    HANDLE taken = OpenFolder(full, DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (taken == INVALID_HANDLE_VALUE) continue;
    CloseHandle(taken);
    host::RemoveScratchFolder(path);
  }
}

}  // namespace scratch
