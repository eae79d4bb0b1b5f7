// Standard output as a byte stream (`-o -`): on Win32 it is switched out
// of text mode first, which would otherwise turn every \n into \r\n.
#pragma once

#include <stddef.h>

#include <string>

namespace host {

/*! WriteStandardOutput() :
 *  Writes `count` bytes to standard output and flushes it.
 *  @return : true, or false with `cause`. */
bool WriteStandardOutput(const void* bytes, size_t count, std::string* cause);

}  // namespace host
