// When a file was last written, in whole seconds since 1970 (UTC): the
// signing time of a reproducible signature comes from it. A POSIX side
// (file_time_posix.cpp) and a Win32 side (file_time_win32.cpp).
#pragma once

#include <stdint.h>

#include <string>

namespace host {

/*! ModifiedAt() :
 *  The last write time of the file `path` (a link followed).
 *  @return : true, or false with `cause` in the system's words. */
bool ModifiedAt(const std::string& path, int64_t* seconds, std::string* cause);

}  // namespace host
