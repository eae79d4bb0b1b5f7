// How the Windows build reads arguments that begin with "/": a switch only
// when it names an option and no existing path (windows_switches.h).
#include "windows_switches.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

TEST(WindowsSwitches, PathsStayPathsAndKnownSwitchesBecomeOptions) {
  CLI::App app;
  std::string out;
  unsigned threads = 0;
  bool quiet = false;
  app.add_option("-o,--output", out);
  app.add_option("--threads", threads);
  app.add_flag("-q,--quiet", quiet);
  const std::set<std::string> existing = {"/builds/100", "/quiet"};
  auto exists = [&](const std::string& path) { return existing.count(path) > 0; };

  const struct {
    std::vector<std::string> given;
    std::vector<std::string> read;
  } cases[] = {
      // An existing path, however it looks.
      {{"/builds/100", "/builds/101", "-o", "/out/x.pat"}, {"/builds/100", "/builds/101", "-o", "/out/x.pat"}},
      {{"/quiet", "/threads:2"}, {"/quiet", "--threads=2"}},
      // Switches of the command.
      {{"/q", "/output:x.pat", "/threads", "4"}, {"-q", "--output=x.pat", "--threads", "4"}},
      // Not an option of the command: left for the parser to name.
      {{"/frob", "/", "/x:y"}, {"/frob", "/", "/x:y"}},
      // After "--" everything is an argument.
      {{"--", "/quiet"}, {"--", "/quiet"}},
  };
  for (const auto& c : cases) EXPECT_EQ(switches::ReadSwitches(app, c.given, exists), c.read) << c.given[0];
}

}  // namespace
