// A build tree's entries as a patch sees them: below the excluded paths
// nothing is visited, links show as the --links choice reads them.
#pragma once

#include <functional>
#include <string>

#include "olkeng/build.h"
#include "olkeng/file_layer.h"
#include "tree_options.h"

struct TreeItem {
  std::string path;    // in the tree, '\' between names (as patterns match)
  std::string native;  // the folder's path joined with the names
  olk::EntryType type = olk::EntryType::kNone;
  olk::FileMode mode = olk::FileMode::kUnknown;
};

/*! WalkTree() :
 *  Calls `visit` for every entry of the tree `dir` not excluded by
 *  `options`, a folder before what it holds, the names of a folder in
 *  byte order. `visit` returns false with `file` and `cause` set to stop.
 *  @return : true, or false with `file` and `cause` for the error line. */
bool WalkTree(const TreeChoice& choice, const olk::BuildOptions& options, const std::string& dir,
              const std::function<bool(olk::FileSystem& tree, const TreeItem&)>& visit, std::string& file,
              std::string& cause);
