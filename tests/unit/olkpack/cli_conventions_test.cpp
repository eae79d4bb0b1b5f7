// What every olkpack command does alike: --version, help, progress on
// stderr in its three forms, --json reports on stdout.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "olkpack_fixture.h"

using namespace olkpack_test;

namespace {

// The nine commands the help checks loop over; each must show up in the top-level --help listing
// and answer both "help X" and "X --help".
const char* const kCommands[] = {"diff", "installer", "apply", "check", "info", "sign", "pack", "list", "extract"};

// Counts newline characters, so a last line without a trailing newline is not counted: "olkpack
// 1.0\n" gives 1, "" gives 0.
size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

size_t Count(const std::string& text, const std::string& word) {
  size_t n = 0;
  // Each search restarts one past the previous hit, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

TEST_F(OlkpackTest, VersionAndHelp) {
  Result version = Run({"--version"});
  EXPECT_EQ(version.status, 0);
  // rfind with a start of 0 can only match at position 0, so this checks that stdout begins with
  // "olkpack ".
  EXPECT_EQ(version.out.rfind("olkpack ", 0), 0u);
  EXPECT_EQ(Lines(version.out), 1u);
  EXPECT_EQ(version.err, "");

  Result all = Run({"--help"});
  EXPECT_EQ(all.status, 0);
  EXPECT_NE(all.out.find("exit status:"), std::string::npos);
  // The top-level help must carry the exit-status table down to at least this entry.
  EXPECT_NE(all.out.find("38 a file is in use"), std::string::npos);
  for (const char* command : kCommands) {
    // The two leading spaces and the trailing space match the name as an entry in the command
    // list, not inside another word.
    EXPECT_NE(all.out.find(std::string("  ") + command + " "), std::string::npos) << command;
    Result help = Run({"help", command});
    Result flag = Run({command, "--help"});
    EXPECT_EQ(help.status, 0) << command;
    EXPECT_EQ(flag.status, 0) << command;
    // Joining both stderr texts and comparing with "" requires each to be empty.
    EXPECT_EQ(help.err + flag.err, "") << command;
    // Both spellings of help must print byte-for-byte the same text.
    EXPECT_EQ(help.out, flag.out) << command;
    EXPECT_NE(help.out.find(std::string("usage: olkpack ") + command), std::string::npos) << help.out;
    // One usage block, in the tool's words: no parser type tags.
    EXPECT_EQ(Count(help.out, "usage"), 1u) << help.out;
    // Each of these strings must be absent from every command's help.
    for (const char* tag : {"TEXT", "UINT", "REQUIRED", "[1 - ", "Positionals", "Print this help"})
      EXPECT_EQ(help.out.find(tag), std::string::npos) << command << ": " << tag << "\n" << help.out;
    // Each command's help must list the shared quiet, verbose and JSON options.
    for (const char* common : {"-q, --quiet", "-v, --verbose", "--json"})
      EXPECT_NE(help.out.find(common), std::string::npos) << command << ": " << common;
  }
  // One spelling of the signing options on both commands that sign; the
  // installer's older ones still work but are not shown.
  for (const char* command : {"installer", "sign"}) {
    const std::string help = Run({"help", command}).out;
    EXPECT_NE(help.find("--cert CERT.pfx"), std::string::npos) << help;
    EXPECT_NE(help.find("--password-file FILE"), std::string::npos) << help;
    // The old option name must not appear, even though the installer still accepts it.
    EXPECT_EQ(help.find("--sign-password-file"), std::string::npos) << help;
  }
  // --help wins over missing arguments and does nothing else.
  EXPECT_EQ(Run({"diff", "--help", "-o", "x.pat"}).status, 0);
  // x.pat is absent, so --help stopped the diff even though -o was given.
  EXPECT_FALSE(std::filesystem::exists(root() / "x.pat"));

  // Mistakes on the command line: exit status 2, one line in the tool's
  // own words naming the option or argument, prefixed with the command run.
  const std::pair<std::vector<std::string>, std::string> mistakes[] = {
      {{"help", "frobnicate"}, "olkpack: help: unknown command \"frobnicate\""},
      {{"help", "diff", "apply"}, "olkpack: help: name one command"},
      {{"--version", "x"}, "olkpack: --version takes no arguments"},
      {{"diff", "a", "b", "-o", "x.pat", "--frob"}, "olkpack diff: unknown option --frob ("},
      {{"diff", "a", "b", "c", "-o", "x.pat"}, "olkpack diff: one argument too many: c ("},
      {{"diff", "a", "b", "-o", "x.pat", "-o", "y.pat"}, "olkpack diff: --output is given more than once ("},
      {{"diff", "a", "b", "-o"}, "olkpack diff: --output needs a value ("},
      {{"diff", "a", "b", "-o", "x.pat", "--threads", "0"}, "olkpack diff: --threads 0: not a number from 1 to 1024 ("},
      {{"diff", "a", "b", "-o", "x.pat", "--links", "maybe"},
       "olkpack diff: --links maybe: choose one of refuse, skip, follow ("},
      {{"info"}, "olkpack info: missing PATCH (usage: olkpack info PATCH"},
      {{"installer", "--from", "1", "--to", "2", "a", "b", "-o", "x.exe", "--password-file", "p"},
       "olkpack installer: --password-file needs --cert ("},
      {{"installer", "--from", "1", "--to", "2", "a", "b", "-o", "x.exe", "--cert", "c", "--sign", "c"},
       "olkpack installer: --cert is given more than once"},
  };
  // Each expected text is only a prefix: where it ends in "(", whatever the tool writes after it
  // is not checked.
  for (const auto& [args, start] : mistakes) {
    Result r = Run(args);
    EXPECT_EQ(r.status, 2) << start;
    EXPECT_EQ(r.out, "") << start;
    EXPECT_EQ(r.err.rfind(start, 0), 0u) << r.err;
    // Exactly one newline on stderr, so the message is a single line.
    EXPECT_EQ(Lines(r.err), 1u) << r.err;
  }
  // None of the rejected diff command lines created its output file.
  EXPECT_FALSE(std::filesystem::exists(root() / "x.pat"));
}

class ProgressTest : public OlkpackTest {
 protected:
  void SetUp() override {
    OlkpackTest::SetUp();
    // Gives 20 changed files plus new/added.txt, 21 files in new/: 20 × (30000 + 7 for "changed")
    // + 5 = 600145 bytes, shown as 586.1 KiB; old/ holds 600000 bytes, 585.9 KiB.
    WriteChangedBuilds(20, 30000);
  }
};

TEST_F(ProgressTest, PlainLinesWhenNotATerminalAndNothingWhenQuiet) {
  Result lines = Run({"diff", "old", "new", "-o", "p.pat"});
  ASSERT_EQ(lines.status, 0) << lines.err;
  EXPECT_EQ(lines.out, "");
  // The patch size is not known in advance, so the expected text copies the output's own tail
  // after the last "patch " and checks everything before it exactly.
  EXPECT_EQ(lines.err,
            "olkpack diff: comparing old and new\n"
            "olkpack diff: encoding 21 files (586.1 KiB)\n"
            "olkpack diff: writing the patch data\n"
            "olkpack diff: 1 added, 0 removed, 0 moved, 20 changed, 0 unchanged files; 0 folders added, 0 removed\n"
            "olkpack diff: old 585.9 KiB, new 586.1 KiB, patch " +
                lines.err.substr(lines.err.rfind("patch ") + 6));
  // With stderr a file, progress is written as whole lines and never redrawn with a carriage
  // return.
  EXPECT_EQ(lines.err.find('\r'), std::string::npos);

  // The client starts as an exact copy of the old build, which the patch expects.
  std::filesystem::copy(root() / "old", root() / "client", std::filesystem::copy_options::recursive);
  Result apply = Run({"apply", "client", "p.pat", "--no-sync"});
  ASSERT_EQ(apply.status, 0) << apply.err;
  EXPECT_NE(apply.err.find("olkpack apply: writing 21 files (586.1 KiB)\n"), std::string::npos) << apply.err;
  EXPECT_NE(apply.err.find("olkpack apply: done: 21 files written (586.1 KiB)\n"), std::string::npos) << apply.err;

  Result quiet = Run({"diff", "old", "new", "-o", "q.pat", "--quiet"});
  EXPECT_EQ(quiet.status, 0);
  // --quiet leaves both stdout and stderr empty on success.
  EXPECT_EQ(quiet.out + quiet.err, "");
  std::filesystem::remove_all(root() / "client");
  std::filesystem::copy(root() / "old", root() / "client", std::filesystem::copy_options::recursive);
  // Options may come before the positional arguments.
  Result quietApply = Run({"apply", "--quiet", "--no-sync", "client", "q.pat"});
  EXPECT_EQ(quietApply.status, 0);
  EXPECT_EQ(quietApply.out + quietApply.err, "");
}

// On a terminal the line is redrawn in place with files, bytes and rate.
TEST_F(ProgressTest, RedrawnLineOnATerminal) {
  // script(1) gives the command a terminal and records what it shows.
  Result r = RunProgram("script", {"-qfec", Quote(OLKPACK_PATH) + " diff old new -o p.pat --threads 1", "logs/tty.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string screen = ReadFile("logs/tty.txt");
  // A carriage return followed by the ANSI erase-to-end-of-line sequence redraws the progress line
  // in place.
  EXPECT_NE(screen.find("\r\033[Kolkpack diff: encoding 21 files (586.1 KiB): "), std::string::npos) << screen;
  // The final redraw shows every file and byte done.
  EXPECT_NE(screen.find("21/21 files, 586.1 KiB of 586.1 KiB"), std::string::npos) << screen;
  EXPECT_NE(screen.find("olkpack diff: 1 added"), std::string::npos) << screen;
}

TEST_F(ProgressTest, JsonReports) {
  Result diff = Run({"diff", "old", "new", "-o", "p.pat", "--json", "--quiet"});
  ASSERT_EQ(diff.status, 0) << diff.err;
  // With --json, stdout holds exactly one line, the JSON report.
  ASSERT_EQ(Lines(diff.out), 1u);
  nlohmann::json d = nlohmann::json::parse(diff.out);
  EXPECT_EQ(d["command"], "diff");
  EXPECT_EQ(d["result"], 0);
  EXPECT_EQ(d["files"]["added"], 1);
  EXPECT_EQ(d["files"]["changed"], 20);
  // 20 × 30007 + 5 = 600145 bytes, the new build's total.
  EXPECT_EQ(d["bytes"]["new"], 20 * 30007 + 5);
  // The reported patch size must equal the size of the file written.
  EXPECT_EQ(d["bytes"]["patch"], std::filesystem::file_size(root() / "p.pat"));
  EXPECT_TRUE(d["seconds"].is_number());

  Result info = Run({"info", "p.pat", "--json"});
  ASSERT_EQ(info.status, 0) << info.err;
  nlohmann::json i = nlohmann::json::parse(info.out);
  ASSERT_EQ(i["entries"].size(), 21u);
  // Entry 0 is the added file; its new_size of 5 is the length of "hello".
  EXPECT_EQ(i["entries"][0]["kind"], "add");
  EXPECT_EQ(i["entries"][0]["path"], "added.txt");
  EXPECT_EQ(i["entries"][0]["new_size"], 5);

  std::filesystem::copy(root() / "old", root() / "client", std::filesystem::copy_options::recursive);
  Result apply = Run({"apply", "client", "p.pat", "--json", "--quiet", "--no-sync"});
  ASSERT_EQ(apply.status, 0) << apply.err;
  nlohmann::json a = nlohmann::json::parse(apply.out);
  EXPECT_EQ(a["result"], 0);
  EXPECT_EQ(a["files"]["written"], 21);
  // Applied once more, the files no longer match: the engine's code, in the
  // report and as the exit status.
  WriteFile("client/f3.bin", "something else");
  // The client already holds the new build, and f3.bin is now neither the old nor the new
  // contents.
  Result again = Run({"apply", "client", "p.pat", "--json", "--quiet", "--no-sync"});
  nlohmann::json b = nlohmann::json::parse(again.out);
  // The exit status and the report's result carry the same code, 36.
  EXPECT_EQ(again.status, 36) << again.err;
  EXPECT_EQ(b["result"], 36);
  EXPECT_EQ(b["result_name"], "a file to update has unexpected contents");

  // Each failure still prints a JSON report whose result equals the exit status.
  const struct {
    std::vector<std::string> args;
    int status;
  } failures[] = {
      {{"info", "missing.pat", "--json"}, 7},
      {{"apply", "client", "missing.pat", "--json", "--quiet"}, 7},
      {{"diff", "old", "gone", "-o", "x.pat", "--json", "--quiet"}, 1},
  };
  for (const auto& f : failures) {
    Result r = Run(f.args);
    EXPECT_EQ(r.status, f.status) << f.args[0];
    EXPECT_EQ(nlohmann::json::parse(r.out)["result"], f.status) << r.out;
    // Even with --quiet, a failure writes one line to stderr.
    EXPECT_EQ(Lines(r.err), 1u) << r.err;
  }
  // The diff whose new folder does not exist left no partial x.pat behind.
  EXPECT_FALSE(std::filesystem::exists(root() / "x.pat"));
}

}  // namespace
