// The shared part of scratch_space.h: the names an interrupt removes, and
// ScratchFolder.
#include "system/scratch_space.h"

#include "system/host_system.h"
#include "system/scratch_registry.h"

namespace scratch {

namespace {

// A function-local static, built on first use, so every caller and each interrupt handler share
// the one registry.
Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

Registry& Tracked() { return TheRegistry(); }

void Track(const std::string& path, intptr_t hold, bool folder) {
  Registry& r = TheRegistry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  r.entries.push_back(TrackedEntry{path, hold, folder});
}

// The caller keeps the returned lock from before it makes an entry until Track(); the mutex is
// recursive, so Track() on the same thread locks it again without blocking.
std::unique_lock<std::recursive_mutex> Creating() {
  return std::unique_lock<std::recursive_mutex>(TheRegistry().mutex);
}

// Walks backwards so an erase never shifts an index not yet visited; every entry with this path
// goes, duplicates included.
void Untrack(const std::string& path) {
  Registry& r = TheRegistry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  for (size_t i = r.entries.size(); i-- > 0;)
    if (r.entries[i].path == path) r.entries.erase(r.entries.begin() + static_cast<std::ptrdiff_t>(i));
}

// For prefix ".olkpack-sign-", ".olkpack-sign-a1B2c3" passes, while ".olkpack-sign-a1B2c" fails on
// length and ".olkpack-sign-a1B2c." fails on its last character.
bool IsScratchName(const std::string& name, const std::string& prefix) {
  if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

}  // namespace scratch

// An empty path means Make() never succeeded; untracking comes first so an interrupt cannot remove
// the folder at the same moment, and releasing comes before removal because on Win32 the hold
// would keep it from going.
ScratchFolder::~ScratchFolder() {
  if (path_.empty()) return;
  scratch::Untrack(path_);
  scratch::Release(hold_);
  host::RemoveScratchFolder(path_);
}

bool ScratchFolder::Make(const std::string& parent, const std::string& prefix, std::string* cause) {
  scratch::RemoveStale(parent, prefix);
  // A stale sweep of another run may take a folder in the instant before
  // it is held: then another name is made.
  for (int attempt = 0; attempt < 10; ++attempt) {
    // The lock lasts one attempt, through Track(), so an interrupt during the attempt waits and
    // then finds the new folder tracked.
    const auto creating = scratch::Creating();
    std::string made;
    if (!host::MakeScratchFolder(parent, prefix, &made, cause)) return false;
    const intptr_t hold = scratch::HoldFolder(made);
    if (hold == -1) {
      // The folder just made is removed before retrying so that no untracked scratch is left
      // behind.
      host::RemoveScratchFolder(made);
      continue;
    }
    path_ = made;
    hold_ = hold;
    scratch::Track(path_, hold_, true);
    return true;
  }
  *cause = "cannot hold a scratch folder there";
  return false;
}
