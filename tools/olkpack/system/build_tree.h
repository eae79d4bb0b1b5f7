// A build tree as olkpack reads it: read-only, with its symbolic links
// either shown as links (for the build to refuse or skip them by name) or
// followed (olkpack --links follow). One side for POSIX
// (build_tree_posix.cpp), one for Win32 (build_tree_win32.cpp); both refuse
// writes alike (build_tree.cpp).
//
// Followed, a link shows as what it points to, except a link that points
// nowhere or to a folder that holds it (which would make the tree endless):
// those still show as links, so that the build refuses them by name.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "olkeng/file_layer.h"

/*! ReadOnlyTree :
 *  The base of both sides: a build tree is only read, so every change to
 *  it is refused with kAccessDenied. */
class ReadOnlyTree : public olk::FileSystem {
 public:
  olk::IoStatus CreateNew(const std::string& path, std::unique_ptr<olk::File>* out) override;
  olk::IoStatus Rename(const std::string& from, const std::string& to) override;
  olk::IoStatus RemoveFile(const std::string& path) override;
  olk::IoStatus MakeDir(const std::string& path) override;
  olk::IoStatus RemoveDir(const std::string& path) override;
  olk::IoStatus FreeSpace(uint64_t* bytes) override;
  olk::IoStatus SyncDir(const std::string& path) override;
};

/*! NewBuildTree() :
 *  The tree rooted at the folder `root` (which may itself be a link);
 *  writes fail with kAccessDenied. */
std::unique_ptr<olk::FileSystem> NewBuildTree(const std::string& root, bool followLinks);
