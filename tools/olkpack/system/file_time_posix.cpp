// POSIX side of file_time.h.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "system/file_time.h"

namespace host {

// Returns st_mtime from stat, which follows links, as whole seconds since 1970; on failure cause
// holds strerror(errno).
bool ModifiedAt(const std::string& path, int64_t* seconds, std::string* cause) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *cause = strerror(errno);
    return false;
  }
  *seconds = static_cast<int64_t>(st.st_mtime);
  return true;
}

}  // namespace host
