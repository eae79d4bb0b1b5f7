// The patch data that info, check and apply read: a patch data file, or an
// installer, whose patch data member is then read in place.
#pragma once

#include <memory>
#include <string>

#include "olkeng/engine.h"

struct PatchInput {
  std::unique_ptr<olk::File> file;
  std::string member;  // the installer's member read, empty for a patch data file
};

/*! OpenPatchInput() :
 *  Opens `path`. An installer's patch data member is found as the
 *  installer finds it: the first member whose name holds "olk" or "OLK".
 *  @return : kOk; kCannotOpenPatch when the file cannot be read, kBadPatch
 *  for an installer without patch data, with `cause` set to one line. */
olk::Result OpenPatchInput(const std::string& path, PatchInput* input, std::string* cause);
