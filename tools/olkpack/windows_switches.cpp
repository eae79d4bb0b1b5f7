/*
 * Rewrites Windows-style switches that name one of the app's options into CLI11's own form, and
 * leaves everything else untouched, including every argument after "--".
 */
#include "windows_switches.h"

namespace switches {

std::vector<std::string> ReadSwitches(const CLI::App& app, const std::vector<std::string>& args,
                                      const std::function<bool(const std::string&)>& exists) {
  std::vector<std::string> read;
  bool afterSeparator = false;
  for (const std::string& arg : args) {
    if (arg == "--") afterSeparator = true;
    // A lone "/" and any existing path such as "/builds/100" are kept as given.
    if (afterSeparator || arg.size() < 2 || arg[0] != '/' || exists(arg)) {
      read.push_back(arg);
      continue;
    }
    const size_t colon = arg.find(':');
    // "/out:a:b" gives name "out" and, after the first colon, value "a:b", so it becomes
    // "--out=a:b".
    const std::string name = arg.substr(1, colon == std::string::npos ? std::string::npos : colon - 1);
    const std::string option = (name.size() == 1 ? "-" : "--") + name;
    if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        !app.get_option_no_throw(option)) {
      read.push_back(arg);
      continue;
    }
    read.push_back(colon == std::string::npos ? option : option + "=" + arg.substr(colon + 1));
  }
  return read;
}

}  // namespace switches
