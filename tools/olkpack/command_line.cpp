#include "command_line.h"

#include <stdio.h>

#include <string>
#include <vector>

#include "system/path_kind.h"
#include "windows_switches.h"

CommandLine::CommandLine(const char* name)
    : info_(*FindCommand(name)), app_(info_.summary, std::string("olkpack ") + name) {
  // Read by ReadSwitches() instead (windows_switches.h).
  app_.allow_windows_style_options(false);
  app_.footer(std::string("usage: olkpack ") + info_.usage + "\nexit status: see olkpack --help");
}

int CommandLine::Parse(int argc, char** argv) {
  std::vector<std::string> given(argv, argv + argc);
#if defined(_WIN32)
  given = switches::ReadSwitches(app_, given, [](const std::string& path) {
    const host::PathKind kind = host::KindOf(path);
    return kind != host::PathKind::kMissing && kind != host::PathKind::kUnknown;
  });
#endif
  std::vector<const char*> args;
  args.push_back(info_.name);
  for (const std::string& a : given) args.push_back(a.c_str());
  try {
    app_.parse(static_cast<int>(args.size()), args.data());
  } catch (const CLI::CallForHelp&) {
    fputs(app_.help().c_str(), stdout);
    return fflush(stdout) == 0 ? 0 : 1;
  } catch (const CLI::ParseError& e) {
    return Mistake(e.what());
  }
  return -1;
}

int CommandLine::Mistake(const std::string& what) const {
  fprintf(stderr, "olkpack %s: %s (usage: olkpack %s)\n", info_.name, what.c_str(), info_.usage);
  return 1;
}
