// --memory LIMIT of diff and installer: a size as people write it.
#pragma once

#include <stdint.h>

#include <string>

/*! ParseMemoryLimit() :
 *  "512M", "2G", "1.5GiB", "800MB", "65536" (bytes): a number, a fraction
 *  allowed, with K, M, G or T (powers of 1024, with or without "iB" or
 *  "B"), letters in either case.
 *  @return : true with `bytes` set; false for anything else, zero, or a
 *            size past 2^64. */
bool ParseMemoryLimit(const std::string& text, uint64_t* bytes);
