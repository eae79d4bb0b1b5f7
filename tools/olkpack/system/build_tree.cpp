// What the POSIX and Win32 sides of build_tree.h share.
#include "system/build_tree.h"

using olk::IoStatus;

// Every change is refused with kAccessDenied without any system call, so a build tree is never
// altered through this layer.
IoStatus ReadOnlyTree::CreateNew(const std::string&, std::unique_ptr<olk::File>*) { return IoStatus::kAccessDenied; }
IoStatus ReadOnlyTree::Rename(const std::string&, const std::string&) { return IoStatus::kAccessDenied; }
IoStatus ReadOnlyTree::RemoveFile(const std::string&) { return IoStatus::kAccessDenied; }
IoStatus ReadOnlyTree::MakeDir(const std::string&) { return IoStatus::kAccessDenied; }
IoStatus ReadOnlyTree::RemoveDir(const std::string&) { return IoStatus::kAccessDenied; }
// Zeroes the count as well, so a caller that reads it despite the error sees no free space.
IoStatus ReadOnlyTree::FreeSpace(uint64_t* bytes) {
  *bytes = 0;
  return IoStatus::kAccessDenied;
}
IoStatus ReadOnlyTree::SyncDir(const std::string&) { return IoStatus::kAccessDenied; }
