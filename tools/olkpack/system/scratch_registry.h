// What an interrupt removes (scratch_space.h), shared between the registry
// and each system's interrupt handler.
#pragma once

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

namespace scratch {

struct TrackedEntry {
  std::string path;
  intptr_t hold;
  bool folder;
};

struct Registry {
  // Recursive: the thread that makes an entry holds it until the entry is
  // tracked (Creating()), and Track() takes it again.
  std::recursive_mutex mutex;
  std::vector<TrackedEntry> entries;
};

/*! Tracked() :
 *  The registry; lock its mutex to read it. */
Registry& Tracked();

}  // namespace scratch
