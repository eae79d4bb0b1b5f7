// POSIX side of atomic_output.h.
#include "system/atomic_output.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "system/host_system.h"
#include "system/scratch_space.h"

AtomicOutput::~AtomicOutput() {
  if (!committed_ && !temp_.empty()) {
    unlink(temp_.c_str());
    scratch::Untrack(temp_);
  }
  if (file_ >= 0) close(static_cast<int>(file_));
  if (hold_ >= 0) close(static_cast<int>(hold_));
}

bool AtomicOutput::Fail(const char* what) {
  error_ = std::string(what) + ": " + strerror(errno);
  return false;
}

bool AtomicOutput::Create() {
  // Beside the target, so that the final rename stays on one file system.
  const std::string folder = host::FolderOf(target_);
  const std::string prefix = target_.substr(target_.find_last_of('/') + 1) + ".olkpack-";
  scratch::RemoveStale(folder, prefix);
  // Held by an flock from the start, so that the next run's sweep leaves
  // it alone while this run lives; a sweep that took it in the instant
  // before the lock means another name.
  const auto creating = scratch::Creating();
  for (int attempt = 0; file_ < 0 && attempt < 10; ++attempt) {
    std::string pattern = target_ + ".olkpack-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return Fail("cannot create the output file");
    struct stat held, named;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 && lstat(name.data(), &named) == 0 &&
        held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
      file_ = fd;
      temp_ = name.data();
    } else {
      close(fd);
    }
  }
  if (file_ < 0) {
    errno = EAGAIN;
    return Fail("cannot create the output file");
  }
  scratch::Track(temp_, file_, false);
  // mkstemp makes the file private; give it the target's mode, or the
  // mode a new file would get.
  struct stat st;
  mode_t mode;
  if (stat(target_.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  if (fchmod(static_cast<int>(file_), mode) != 0) return Fail("cannot set the output file's mode");
  return true;
}

bool AtomicOutput::Write(const void* bytes, size_t count) {
  const char* p = static_cast<const char*>(bytes);
  while (count > 0) {
    ssize_t n = write(static_cast<int>(file_), p, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return Fail("cannot write the output file");
    }
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool AtomicOutput::Finish() {
  if (fsync(static_cast<int>(file_)) != 0) return Fail("cannot flush the output file");
  int fd = static_cast<int>(file_);
  // The flock belongs to the open file, which the duplicate keeps open
  // until the commit: close() still reports late write errors.
  hold_ = dup(fd);
  file_ = -1;
  if (close(fd) != 0) return Fail("cannot close the output file");
  return true;
}

bool AtomicOutput::Commit() {
  if (!replace_) {
    // A file that appeared since the checks stays (no -f).
#if defined(RENAME_NOREPLACE)
    if (renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) == 0) return Committed();
    if (errno == EEXIST) return Fail("cannot write the output file (it appeared meanwhile; -f replaces it)");
    if (errno != EINVAL && errno != ENOSYS) return Fail("cannot replace the output file");
#endif
    struct stat st;
    if (lstat(target_.c_str(), &st) == 0) {
      errno = EEXIST;
      return Fail("cannot write the output file (it appeared meanwhile; -f replaces it)");
    }
  }
  if (rename(temp_.c_str(), target_.c_str()) != 0) return Fail("cannot replace the output file");
  return Committed();
}

bool AtomicOutput::Committed() {
  committed_ = true;
  scratch::Untrack(temp_);
  if (hold_ >= 0) close(static_cast<int>(hold_));
  hold_ = -1;
  return true;
}
