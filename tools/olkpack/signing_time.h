// The time a signature claims. Without a time-stamp server it is only the
// signer's word, so olkpack takes one that follows from the inputs: then
// the same inputs sign to the same bytes, and an installer on a CDN never
// changes when it is made again.
//   SOURCE_DATE_EPOCH   seconds since 1970, when set (the reproducible-
//                       builds convention), for every command;
//   else installer      the newest file of the new build (after excludes);
//   else sign           the modification time of the program signed.
#pragma once

#include <stdint.h>

#include <string>

#include "olkeng/build.h"
#include "tree_options.h"

/*! TimeFromEnvironment() :
 *  SOURCE_DATE_EPOCH, when set. @return : true with `*set` telling whether
 *  it was, or false with `cause` when it is not a count of seconds. */
bool TimeFromEnvironment(int64_t* seconds, bool* set, std::string& cause);

/*! NewestFileTime() :
 *  The latest modification time among the files of the build tree `dir`,
 *  read as `choice` reads it and without the paths `options` exclude
 *  (0 for a tree without files).
 *  @return : true, or false with `file` and `cause` for the error line. */
bool NewestFileTime(const TreeChoice& choice, const olk::BuildOptions& options, const std::string& dir,
                    int64_t* seconds, std::string& file, std::string& cause);
