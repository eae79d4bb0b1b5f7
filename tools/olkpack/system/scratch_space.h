// The tool's scratch files and folders beside an output (NAME.olkpack-XXXXXX,
// .olkpack-installer-XXXXXX/, .olkpack-sign-XXXXXX/) never outlive a run:
//   - each is held while its run lives (an flock on POSIX, a handle that
//     shares no deletion on Win32), so that no other run takes it;
//   - an interrupt (SIGINT, SIGTERM, SIGHUP; Ctrl+C or a closed console on
//     Win32) removes the ones of this run before the process ends;
//   - one left by a run that was killed outright (SIGKILL, a power cut) is
//     removed by the next run that writes beside it, once no live process
//     holds it.
// One side for POSIX (scratch_space_posix.cpp), one for Win32
// (scratch_space_win32.cpp); the registry and ScratchFolder are shared
// (scratch_space.cpp).
#pragma once

#include <stdint.h>

#include <mutex>
#include <string>

namespace scratch {

/*! RemoveOnInterrupt() :
 *  Makes an interrupt remove what Track() names, then end the process as
 *  the interrupt would have. Called once, first thing in main(). */
void RemoveOnInterrupt();

/*! Track() :
 *  `path` (a file, or a folder removed with its contents) is removed if the
 *  run is interrupted. `hold` is what Hold() returned for it (Win32 removes
 *  an open file through it), or -1. */
void Track(const std::string& path, intptr_t hold, bool folder);

/*! Creating() :
 *  Held from before a scratch entry is made until Track() has it: an
 *  interrupt in between waits and then removes it too, where it would
 *  otherwise find nothing tracked and leave the new entry behind. */
std::unique_lock<std::recursive_mutex> Creating();

/*! Untrack() :
 *  `path` was committed or removed: no longer the interrupt's business. */
void Untrack(const std::string& path);

/*! HoldFolder() :
 *  Marks the new folder `path` as in use by this run.
 *  @return : the hold (released by Release()), or -1 when it cannot be
 *  taken or `path` is no longer the folder just made. */
intptr_t HoldFolder(const std::string& path);

/*! Release() :
 *  Lets go of a hold from HoldFolder(). */
void Release(intptr_t hold);

/*! RemoveStale() :
 *  Removes from `folder` every entry named `prefix` and a six-character
 *  suffix (the tool's own scratch names) that no live run holds. */
void RemoveStale(const std::string& folder, const std::string& prefix);

/*! IsScratchName() :
 *  Whether `name` is `prefix` and six letters or digits. */
bool IsScratchName(const std::string& name, const std::string& prefix);

}  // namespace scratch

/*! ScratchFolder :
 *  A private folder of one run, held, removed with its contents when the
 *  object goes or the run is interrupted. */
class ScratchFolder {
 public:
  ScratchFolder() = default;
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  /*! Make() :
   *  Removes stale folders of `prefix` in `parent`, then makes a new one.
   *  @return : true, or false with `cause`. */
  bool Make(const std::string& parent, const std::string& prefix, std::string* cause);

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  intptr_t hold_ = -1;
};
