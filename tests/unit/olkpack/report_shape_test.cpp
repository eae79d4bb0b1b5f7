// What a pipeline reads: one JSON object of one shape from every command,
// for failures and mistakes too; an installer taken where patch data goes;
// the diff's counts and the apply's progress as a user reads them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "olkpack_fixture.h"

using namespace olkpack_test;

namespace {

class ReportTest : public OlkpackTest {
 protected:
  void SetUp() override {
    OlkpackTest::SetUp();
    WriteChangedBuilds(4, 20000);
    WriteFile("stub.exe", "MZ" + Bytes(3000, 9));
    WriteFile("engine.dll", "MZ" + Bytes(2000, 8));
  }
  void CopyTree(const std::string& from, const std::string& to) {
    fs::remove_all(root() / to);
    fs::copy(root() / from, root() / to, fs::copy_options::recursive);
  }
};

// Every command, on success, on failure and on a mistake: one line of JSON
// whose result is the exit status, with a name for it, the message and the
// path where there is one, and bytes always an object.
TEST_F(ReportTest, OneJsonShapeForEveryCommand) {
  ASSERT_EQ(Run({"diff", "old", "new", "-o", "p.pat", "-q"}).status, 0);
  ASSERT_EQ(Run({"installer", "--from", "1", "--to", "2", "old", "new", "--stub", "stub.exe", "--engine",
                 "engine.dll", "-o", "i.exe", "-q"})
                .status,
            0);
  CopyTree("old", "client");
  fs::create_directory(root() / "vacant");
  const struct {
    std::vector<std::string> args;
    int status;
    std::string path;  // empty: no path in the report
    std::vector<std::string> fields;
  } cases[] = {
      {{"diff", "old", "new", "-o", "d.pat"}, 0, "d.pat", {"files", "folders", "bytes", "seconds"}},
      {{"installer", "--from", "1", "--to", "2", "old", "new", "--stub", "stub.exe", "--engine", "engine.dll", "-o",
        "j.exe"},
       0, "j.exe", {"files", "bytes", "members", "output"}},
      {{"info", "p.pat"}, 0, "p.pat", {"format_version", "bytes", "entries"}},
      {{"check", "client", "p.pat"}, 0, "client", {"files", "findings"}},
      {{"apply", "client", "p.pat", "--no-sync"}, 0, "client", {"files", "bytes", "seconds"}},
      {{"list", "i.exe"}, 0, "i.exe", {"members", "directory_offset"}},
      {{"extract", "i.exe", "versionInfoFile.txt", "-o", "v.txt"}, 0, "v.txt", {"bytes", "output"}},
      {{"pack", "--stub", "stub.exe", "-o", "k.exe", "engine.dll"}, 0, "k.exe", {"bytes", "output"}},
      // Failures: the file named and why.
      {{"diff", "old", "gone", "-o", "x.pat"}, 1, "gone", {}},
      {{"list", "missing.exe"}, 1, "missing.exe", {}},
      {{"extract", "i.exe", "nothere", "-o", "x.txt"}, 1, "i.exe", {}},
      {{"sign", "i.exe", "--cert", "missing.pfx"}, 1, "missing.pfx", {}},
      {{"info", "missing.pat"}, 7, "missing.pat", {}},
      {{"apply", "vacant", "p.pat", "--no-sync"}, 15, "vacant", {"files", "bytes"}},
      // Mistakes on the command line.
      {{"diff", "old"}, 2, "", {}},
      {{"apply", "client", "p.pat", "--frob"}, 2, "", {}},
      {{"frobnicate"}, 2, "", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    Result r = Run(args);
    const std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
    ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << what << "\n" << r.out;
    const nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["command"], c.args[0] == "frobnicate" ? "" : c.args[0]) << what;
    EXPECT_EQ(j["result"], c.status) << what;
    EXPECT_TRUE(j["result_name"].is_string() && !j["result_name"].get<std::string>().empty()) << what;
    if (c.status != 0) {
      EXPECT_TRUE(j["message"].is_string()) << what << ": " << r.out;
      // The same words as the error line.
      EXPECT_NE(r.err.find(j["message"].get<std::string>()), std::string::npos) << what << ": " << r.err;
    }
    if (c.path.empty()) {
      EXPECT_FALSE(j.contains("path")) << what << ": " << r.out;
    } else {
      EXPECT_EQ(j.value("path", ""), c.path) << what << ": " << r.out;
    }
    if (j.contains("bytes")) {
      EXPECT_TRUE(j["bytes"].is_object()) << what << ": " << r.out;
    }
    for (const std::string& field : c.fields) EXPECT_TRUE(j.contains(field)) << what << ": " << field << "\n" << r.out;
  }
}

// A refused apply has changed nothing: it says what was rolled back and
// that nothing was written.
TEST_F(ReportTest, FailedApplyWritesNothingInItsReport) {
  ASSERT_EQ(Run({"diff", "old", "new", "-o", "p.pat", "-q"}).status, 0);
  CopyTree("old", "client");
  WriteFile("client/f3.bin", "another build's file");
  Result r = Run({"apply", "client", "p.pat", "--json", "-q", "--no-sync"});
  EXPECT_EQ(r.status, 36);
  const nlohmann::json j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["result_name"], "a file to update has unexpected contents");
  EXPECT_EQ(j["files"]["to_write"], 5);
  EXPECT_EQ(j["files"]["written"], 0);
  EXPECT_EQ(j["bytes"]["written"], 0);
  EXPECT_TRUE(j["files"].contains("rolled_back"));
  EXPECT_EQ(ReadFile("client/f0.bin"), ReadFile("old/f0.bin"));
}

// info, check and apply take an installer where patch data goes and read
// its patch data member, as the installer itself finds it.
TEST_F(ReportTest, InstallerWherePatchDataGoes) {
  ASSERT_EQ(Run({"diff", "old", "new", "-o", "OLK.1-2.pat", "-q"}).status, 0);
  WriteFile("versionInfoFile.txt", "1\r\n2\r\n");
  ASSERT_EQ(Run({"pack", "--stub", "stub.exe", "-o", "i.exe", "versionInfoFile.txt", "engine.dll", "OLK.1-2.pat"})
                .status,
            0);
  ASSERT_EQ(Run({"pack", "--stub", "stub.exe", "-o", "nopatch.exe", "versionInfoFile.txt", "engine.dll"}).status, 0);
  std::string bad = ReadFile("OLK.1-2.pat");
  bad[bad.size() / 2] ^= 0x55;
  WriteFile("broken/OLK.1-2.pat", bad);
  ASSERT_EQ(Run({"pack", "--stub", "stub.exe", "-o", "broken.exe", "versionInfoFile.txt", "broken/OLK.1-2.pat"})
                .status,
            0);

  const Result plain = Run({"info", "OLK.1-2.pat", "--json"});
  const Result packed = Run({"info", "i.exe", "--json"});
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(nlohmann::json::parse(packed.out)["entries"], nlohmann::json::parse(plain.out)["entries"]);
  EXPECT_EQ(nlohmann::json::parse(packed.out)["member"], "OLK.1-2.pat");
  CopyTree("old", "client");
  EXPECT_EQ(Run({"check", "client", "i.exe"}).status, 0);
  Result apply = Run({"apply", "client", "i.exe", "-q", "--no-sync"});
  ASSERT_EQ(apply.status, 0) << apply.err;
  EXPECT_EQ(ReadFile("client/f2.bin"), ReadFile("new/f2.bin"));
  EXPECT_EQ(ReadFile("client/added.txt"), "hello");

  // An installer without patch data, or with broken patch data: the
  // engine's code for invalid patch data, one line naming the installer.
  CopyTree("old", "client");
  for (const std::string command : {"info", "check", "apply"}) {
    for (const auto& [installer, cause] : {std::pair<std::string, std::string>{"nopatch.exe", "without patch data"},
                                           {"broken.exe", ""}}) {
      std::vector<std::string> args = {command};
      if (command != "info") args.push_back("client");
      args.insert(args.end(), {installer, "-q", "--no-sync"});
      if (command != "apply") args.pop_back();
      Result r = Run(args);
      EXPECT_EQ(r.status, 9) << command << " " << installer << "\n" << r.err;
      if (command != "check") {
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.rfind("olkpack " + command + ": ", 0), 0u) << r.err;
      }
      if (!cause.empty()) {
        EXPECT_NE((r.err + r.out).find(cause), std::string::npos) << r.err << r.out;
      }
    }
  }
  EXPECT_EQ(ReadFile("client/f2.bin"), ReadFile("old/f2.bin"));
}

// A renamed or moved file is a move in the summary, not an addition and a
// removal; a copy that keeps its old name is an addition.
TEST_F(ReportTest, DiffCountsMovesAsMoves) {
  WriteFile("old/data/moved.pak", Bytes(5000, 40));
  WriteFile("new/pak/moved-renamed.pak", Bytes(5000, 40));
  WriteFile("old/kept.pak", Bytes(5000, 41));
  WriteFile("new/kept.pak", Bytes(5000, 41));
  WriteFile("new/kept-copy.pak", Bytes(5000, 41));
  WriteFile("old/gone.txt", Bytes(3000, 42));
  Result r = Run({"diff", "old", "new", "-o", "p.pat", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("olkpack diff: 2 added, 1 removed, 1 moved, 4 changed, 1 unchanged files;"), std::string::npos)
      << r.err;
  const nlohmann::json files = nlohmann::json::parse(r.out)["files"];
  EXPECT_EQ(files["added"], 2);
  EXPECT_EQ(files["removed"], 1);
  EXPECT_EQ(files["moved"], 1);
}

// On a terminal the apply's byte count never passes its total, the last
// file included, and the check of the installed files counts what it reads.
TEST_F(ReportTest, ApplyProgressNeverPassesTheTotal) {
  WriteFile("big/old/one.bin", Bytes(3 << 20, 50));
  WriteFile("big/new/one.bin", Bytes(3 << 20, 51));
  ASSERT_EQ(Run({"diff", "big/old", "big/new", "-o", "p.pat", "-q"}).status, 0);
  CopyTree("big/old", "client");
  Result r = RunProgram("script", {"-qfec", Quote(OLKPACK_PATH) + " apply client p.pat --no-sync", "logs/tty.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string screen = ReadFile("logs/tty.txt");
  const std::regex count(R"(([0-9.]+) (B|KiB|MiB) of ([0-9.]+) (B|KiB|MiB))");
  auto bytes = [](const std::string& n, const std::string& unit) {
    return std::stod(n) * (unit == "MiB" ? 1048576.0 : unit == "KiB" ? 1024.0 : 1.0);
  };
  int seen = 0;
  for (std::sregex_iterator it(screen.begin(), screen.end(), count), end; it != end; ++it, ++seen)
    EXPECT_LE(bytes((*it)[1], (*it)[2]), bytes((*it)[3], (*it)[4])) << it->str();
  EXPECT_GT(seen, 0) << screen;
  // The check reads the old file, the writing makes the new one: each
  // counts up to its own total.
  EXPECT_NE(screen.find("Checking installed files: 3.0 MiB of 3.0 MiB"), std::string::npos) << screen;
  EXPECT_NE(screen.find("1/1 files, 3.0 MiB of 3.0 MiB"), std::string::npos) << screen;
}

}  // namespace

namespace {

// The build makes the man page and the bash completion from the help text:
// every command and every option shown in the help is in both.
TEST_F(OlkpackTest, ManPageAndCompletionFollowTheHelp) {
  const fs::path built = fs::path(OLKPACK_PATH).parent_path();
  const std::string man = ReadFile((built / "olkpack.1").string());
  const std::string completion = (built / "olkpack.bash-completion").string();
  ASSERT_NE(man.find(".TH OLKPACK 1"), std::string::npos);
  // Complete a word after "olkpack CMD" as bash would, in a fresh shell.
  auto complete = [&](const std::string& words) {
    Result r = RunProgram("bash", {"-c", "source " + Quote(completion) + "; COMP_WORDS=(olkpack " + words +
                                             "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _olkpack; "
                                             "printf '%s\\n' \"${COMPREPLY[@]}\""});
    return r.out;
  };
  EXPECT_EQ(complete("ins"), "installer\n");
  const struct {
    std::string command, option;
  } shown[] = {{"diff", "--threads"}, {"diff", "--format-version"}, {"installer", "--password-file"},
               {"apply", "--no-sync"}, {"sign", "--timestamp-url"},     {"extract", "--output"},
               {"list", "--json"},     {"check", "--verbose"}};
  for (const auto& s : shown) {
    EXPECT_NE(Run({"help", s.command}).out.find(s.option), std::string::npos) << s.command << " " << s.option;
    EXPECT_NE(man.find(".SS " + s.command), std::string::npos) << s.command;
    EXPECT_NE(complete(s.command + " " + s.option.substr(0, 5)).find(s.option + "\n"), std::string::npos)
        << s.command << " " << s.option;
  }
  // Hidden older spellings stay out of both.
  EXPECT_EQ(man.find("sign-password-file"), std::string::npos);
  EXPECT_EQ(complete("installer --sign-p").find("--sign"), std::string::npos);
}

}  // namespace
