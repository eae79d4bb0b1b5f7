// Windows switches (/name, /name:value) beside the tool's own --name. A
// Windows user may type either, but an absolute path typed the POSIX way
// (/builds/100, as Wine and MSYS users do) begins with "/" too: CLI11 took
// every such argument for a switch and lost the folder. So CLI11's own
// reading is off, and an argument beginning with "/" is a switch only when
// it names one of the command's options and no existing path.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

namespace switches {

/*! ReadSwitches() :
 *  `args` with each "/name" or "/name:value" that is one of `app`'s options
 *  and not a path for which `exists` holds rewritten as "--name" or
 *  "--name=value" ("-n" for a one-letter name); everything else as given. */
std::vector<std::string> ReadSwitches(const CLI::App& app, const std::vector<std::string>& args,
                                      const std::function<bool(const std::string&)>& exists);

}  // namespace switches
