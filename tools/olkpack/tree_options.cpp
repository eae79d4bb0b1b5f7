/*
 * Declares the tree options on a CLI11 app and turns the parsed values into build options and an
 * opened tree. Add() fills the fields at parsing, and Apply() and OpenTree() read them afterwards.
 * Arguments() rebuilds the same options for a command that passes them on.
 */
#include "tree_options.h"

#include <sstream>

#include "system/build_tree.h"
#include "system/host_system.h"

void TreeChoice::Add(CLI::App& app) {
  app.add_option("--exclude", exclude,
                 "leave out paths matching PATTERN in both trees ('\\' between folders, any case, "
                 "* ? and ** as wildcards; repeatable)")
      ->type_name("PATTERN");
  app.add_option("--exclude-from", excludeFrom, "read --exclude patterns from FILE, one a line (repeatable)")
      ->type_name("FILE");
  app.add_option("--links", links, "symbolic links in the trees: refuse (the default), skip, or follow")
      ->check(CLI::IsMember({"refuse", "skip", "follow"}))
      ->type_name("refuse|skip|follow");
}

std::vector<std::string> TreeChoice::Arguments() const {
  std::vector<std::string> args;
  // Each pattern and file goes back as its own pair, and --links always does, so a command handed
  // these reads the same choice even for the default.
  for (const std::string& p : exclude) args.insert(args.end(), {"--exclude", p});
  for (const std::string& f : excludeFrom) args.insert(args.end(), {"--exclude-from", f});
  args.insert(args.end(), {"--links", links});
  return args;
}

bool TreeChoice::Apply(olk::BuildOptions& options, std::string& file, std::string& cause) const {
  for (const std::string& p : exclude) {
    // An empty pattern fails here, with "--exclude" standing as the file, while an empty line read
    // from a file is skipped instead.
    if (p.empty()) {
      file = "--exclude";
      cause = "a pattern cannot be empty";
      return false;
    }
    options.exclude.push_back(p);
  }
  for (const std::string& f : excludeFrom) {
    std::string text, why;
    if (!host::ReadWholeFile(f, &text, &why)) {
      file = f;
      cause = "cannot be read: " + why;
      return false;
    }
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      // A file saved with CRLF endings would otherwise leave "\r" on every pattern, and a line of
      // only "\r" would count as a pattern rather than as blank.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      options.exclude.push_back(line);
    }
  }
  // Only skip gets a policy of its own; with follow, OpenTree() has the tree take what links point
  // to, so the advice for follow speaks of a link that points nowhere or loops.
  options.links = links == "skip" ? olk::LinkPolicy::kSkip : olk::LinkPolicy::kRefuse;
  options.link_advice = links == "follow"
                            ? "it points nowhere or back into a folder that holds it"
                            : "choose --links skip to leave links out or --links follow to take what they point to";
  return true;
}

std::unique_ptr<olk::FileSystem> TreeChoice::OpenTree(const std::string& dir) const {
  return NewBuildTree(dir, links == "follow");
}
