// Win32 side of standard_output.h: the handle itself, so that no text mode
// of the C runtime comes between.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "system/host_system.h"
#include "system/standard_output.h"

namespace host {

bool WriteStandardOutput(const void* bytes, size_t count, std::string* cause) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const char* p = static_cast<const char*>(bytes);
  while (count > 0) {
    const DWORD chunk = static_cast<DWORD>(count > (1u << 30) ? (1u << 30) : count);
    DWORD written = 0;
    if (!WriteFile(out, p, chunk, &written, nullptr) || written == 0) {
      *cause = "cannot write standard output: " + LastErrorText();
      return false;
    }
    p += written;
    count -= written;
  }
  return true;
}

}  // namespace host
