// olkpack list FILE.exe: the directory offset, then one line per member:
// index, name, size and data offset, separated by tabs.
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "archive/embedded_archive.h"
#include "command_line.h"
#include "commands.h"
#include "diagnostics.h"
#include "report.h"

int RunList(int argc, char** argv) {
  CommandLine cli("list");
  std::string path;
  cli.app().add_option("INSTALLER", path, "the installer")->required();
  if (int status = cli.Parse(argc, argv); status >= 0) return status;

  EmbeddedArchive archive(path.c_str());
  if (!archive.Open()) return Fail(path, DescribeOpenFailure(archive, path));

  // Open() checked that every member ends before the trailer, so the
  // offsets stay within 32 bits.
  uint32_t offset = archive.DataStart();
  nlohmann::ordered_json members = nlohmann::ordered_json::array();
  if (!report::Json()) printf("directory at %u, %u members\n", archive.DirectoryOffset(), archive.EntryCount());
  for (uint32_t i = 0; i < archive.EntryCount(); ++i) {
    const ArchiveEntry& entry = archive.Entry(i);
    if (report::Json())
      members.push_back({{"index", i}, {"name", entry.name}, {"size", entry.size}, {"offset", offset}});
    else
      printf("%u\t%s\t%u\t%u\n", i, PrintableName(entry.name).c_str(), entry.size, offset);
    offset += entry.size;
  }
  if (fflush(stdout) != 0) return Fail(path, "cannot write the listing");
  report::Success(path, std::to_string(archive.EntryCount()) + " members");
  report::Fields()["directory_offset"] = archive.DirectoryOffset();
  report::Fields()["members"] = members;
  return 0;
}
