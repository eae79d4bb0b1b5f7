// The part of path_kind.h that needs no system call.
#include "system/path_kind.h"

namespace host {

const char* DescribeKind(PathKind kind) {
  switch (kind) {
    case PathKind::kMissing: return "missing";
    case PathKind::kFile: return "a regular file";
    case PathKind::kFolder: return "a folder";
    case PathKind::kLink: return "a symbolic link";
    case PathKind::kPipe: return "a named pipe";
    case PathKind::kDevice: return "a device";
    case PathKind::kOther: return "not a regular file";
    case PathKind::kUnknown: break;
  }
  return "not readable";
}

}  // namespace host
