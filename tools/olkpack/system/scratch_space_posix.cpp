// POSIX side of scratch_space.h: flock() marks a scratch file or folder as
// held (the lock goes with its process, however that ends), and a thread
// of its own takes the interrupts, so that removing folders needs no
// async-signal-safe code.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "system/host_system.h"
#include "system/scratch_registry.h"
#include "system/scratch_space.h"

namespace scratch {

namespace {

const int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

void RemoveTracked() {
  Registry& r = Tracked();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  for (const TrackedEntry& e : r.entries) {
    std::error_code ec;
    std::filesystem::remove_all(e.path, ec);
  }
  r.entries.clear();
}

[[noreturn]] void Watch(sigset_t set) {
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  RemoveTracked();
  // End as the signal ends a process, so that the shell sees it.
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigaction(signal, &fallback, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  kill(getpid(), signal);
  _exit(128 + signal);
}

bool SameEntry(int fd, const std::string& path) {
  struct stat held, named;
  return fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

void RemoveOnInterrupt() {
  // Signals ignored by whoever started us (nohup, a background job of a
  // script) stay ignored.
  sigset_t set;
  sigemptyset(&set);
  for (int s : kInterrupts) {
    struct sigaction current;
    if (sigaction(s, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) sigaddset(&set, s);
  }
  // Blocked before any other thread starts, so that every thread inherits
  // the mask and only the watcher takes them.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  std::thread(Watch, set).detach();
}

intptr_t HoldFolder(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !SameEntry(fd, path)) {
    close(fd);
    return -1;
  }
  return fd;
}

void Release(intptr_t hold) {
  if (hold >= 0) close(static_cast<int>(hold));
}

void RemoveStale(const std::string& folder, const std::string& prefix) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (const dirent* e = readdir(dir))
    if (IsScratchName(e->d_name, prefix)) names.push_back(e->d_name);
  closedir(dir);
  for (const std::string& name : names) {
    const std::string path = host::JoinPath(folder, name);
    // Never through a link, and only what this user made.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    const bool ours = fstat(fd, &st) == 0 && st.st_uid == geteuid() && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
    // A live run holds its lock; a killed run's went with it.
    if (ours && flock(fd, LOCK_EX | LOCK_NB) == 0 && SameEntry(fd, path)) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
    close(fd);
  }
}

}  // namespace scratch
