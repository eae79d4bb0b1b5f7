// olkpack digest DIR [--exclude PATTERN]... [--exclude-from FILE]
//                    [--links refuse|skip|follow]
// What of a build goes into a patch, one line an entry: a file's content
// hash (XXH3-128), whether it runs as a program, and its path; a folder's
// path ending in '\'. Two builds with the same digest give the same patch,
// whatever their files' times: a release pipeline remakes an installer
// only when the digest of one of its builds changed.
#include <stdio.h>

#include <memory>
#include <string>

#include "command_line.h"
#include "commands.h"
#include "diagnostics.h"
#include "hash.h"
#include "report.h"
#include "system/host_system.h"
#include "tree_walk.h"

namespace {

bool HashFile(olk::FileSystem& tree, const TreeItem& item, std::string& hex, std::string& cause) {
  std::unique_ptr<olk::File> file;
  olk::Hash128 hash;
  olk::IoStatus s = tree.OpenRead(item.path, &file);
  if (s == olk::IoStatus::kOk) s = olk::HashFile(*file, &hash);
  if (s != olk::IoStatus::kOk) {
    cause = std::string("cannot be read: ") + olk::IoStatusName(s);
    return false;
  }
  hex = hash.Hex();
  return true;
}

}  // namespace

int RunDigest(int argc, char** argv) {
  CommandLine cli("digest");
  std::string dir;
  TreeChoice choice;
  cli.app().add_option("DIR", dir, "the build tree")->required();
  choice.Add(cli.app());
  if (int status = cli.Parse(argc, argv); status >= 0) return status;

  if (!host::IsFolder(dir)) return Fail(dir, "not a readable folder");
  olk::BuildOptions options;
  std::string file, cause;
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  if (!choice.Apply(options, file, cause)) return Fail(file, cause);
  const bool walked = WalkTree(choice, options, dir, [&](olk::FileSystem& tree, const TreeItem& item) {
    file = item.native;
    switch (item.type) {
      case olk::EntryType::kDirectory:
        entries.push_back({{"path", PrintableName(item.path.c_str())}, {"type", "folder"}});
        return true;
      case olk::EntryType::kFile: {
        std::string hex;
        if (!HashFile(tree, item, hex, cause)) return false;
        entries.push_back({{"path", PrintableName(item.path.c_str())},
                           {"type", "file"},
                           {"hash", hex},
                           {"executable", item.mode == olk::FileMode::kExecutable}});
        return true;
      }
      case olk::EntryType::kLink:
        if (choice.links == "skip") return true;
        cause = choice.links == "follow" ? "a link that points nowhere or back into a folder that holds it"
                                         : "a symbolic link; choose --links skip to leave links out or "
                                           "--links follow to take what they point to";
        return false;
      default:
        cause = "neither a file nor a folder";
        return false;
    }
  }, file, cause);
  if (!walked) return Fail(file, cause);
  report::Success(dir, std::to_string(entries.size()) + " entries");
  if (report::Json()) {
    report::Fields()["entries"] = std::move(entries);
    return 0;
  }
  // The listing: "HASH x|- PATH" a file, "PATH\" a folder.
  for (const auto& e : entries) {
    const std::string path = e["path"].get<std::string>();
    if (e["type"] == "folder") {
      printf("%s\\\n", path.c_str());
    } else {
      printf("%s %s %s\n", e["hash"].get<std::string>().c_str(), e["executable"].get<bool>() ? "x" : "-",
             path.c_str());
    }
  }
  return fflush(stdout) == 0 ? 0 : Fail("standard output", "cannot be written");
}
