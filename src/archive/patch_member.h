// Which member of an installer's archive holds the patch data: the one the
// installer hands to the engine, and the one olkpack reads where an
// installer is given in place of patch data.
#pragma once

#include <string.h>

/*! IsPatchDataMember() :
 *  @return : true when `name` holds "olk" or "OLK" (case-sensitive); the
 *            first such member of an archive is its patch data. */
inline bool IsPatchDataMember(const char* name) { return strstr(name, "olk") || strstr(name, "OLK"); }
