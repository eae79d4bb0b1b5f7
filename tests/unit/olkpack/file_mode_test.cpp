// Execute permission on POSIX: a patched client's programs and scripts
// must still run. The builder records whether each new file is
// executable; the applier sets it. Patch data that carries no mode (older
// formats, Windows builds) leaves a changed file the mode it had.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "olkpack_fixture.h"

using namespace olkpack_test;
namespace fs = std::filesystem;

namespace {

bool Executable(const fs::path& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXUSR);
}

void SetExecutable(const fs::path& p, bool on) {
  fs::permissions(p, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  on ? fs::perm_options::add : fs::perm_options::remove);
}

TEST_F(OlkpackTest, ApplyGivesEachNewFileItsExecutableBit) {
  // name, executable in the old build (absent: not there), in the new one
  const struct {
    const char* name;
    int old_exec;  // -1: no old file
    bool new_exec;
  } cases[] = {
      {"run.sh", 1, true},         // a changed script stays runnable
      {"bin/game", 0, true},       // becomes a program
      {"lib/tool.sh", 1, false},   // stops being one
      {"new/launcher", -1, true},  // added executable
      {"data.pak", 0, false},
  };
  for (const auto& c : cases) {
    if (c.old_exec >= 0) {
      WriteFile(std::string("old/") + c.name, std::string("old ") + c.name);
      SetExecutable(root() / "old" / c.name, c.old_exec == 1);
    }
    WriteFile(std::string("new/") + c.name, std::string("new ") + c.name);
    SetExecutable(root() / "new" / c.name, c.new_exec);
  }
  for (const char* version : {"", "4"}) {
    SCOPED_TRACE(std::string("format ") + (*version ? version : "latest"));
    std::vector<std::string> diff = {"diff", "old", "new", "-o", "p.pat", "--quiet", "-f"};
    if (*version) diff.insert(diff.end(), {"--format-version", version});
    ASSERT_EQ(Run(diff).status, 0);
    fs::remove_all(root() / "client");
    fs::copy(root() / "old", root() / "client", fs::copy_options::recursive);
    Result r = Run({"apply", "client", "p.pat", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& c : cases) {
      // Without modes in the patch data, a changed file keeps its old mode
      // and an added one gets the default.
      const bool want = *version ? (c.old_exec >= 0 ? c.old_exec == 1 : false) : c.new_exec;
      EXPECT_EQ(Executable(root() / "client" / c.name), want) << c.name;
    }
  }
}

}  // namespace
