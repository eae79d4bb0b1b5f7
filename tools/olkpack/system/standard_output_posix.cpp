// POSIX side of standard_output.h.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "system/standard_output.h"

namespace host {

bool WriteStandardOutput(const void* bytes, size_t count, std::string* cause) {
  const char* p = static_cast<const char*>(bytes);
  while (count > 0) {
    // write may take fewer bytes than asked, so the loop advances by what it took; EINTR retries,
    // and a zero return counts as failure so the loop cannot spin.
    const ssize_t n = write(STDOUT_FILENO, p, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *cause = std::string("cannot write standard output: ") + (n == 0 ? "nothing written" : strerror(errno));
      return false;
    }
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace host
