// olkpack: the authoring tool for the installer and its patch data.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "command_line.h"
#include "commands.h"
#include "engine_commands.h"
#include "report.h"
#include "system/host_system.h"
#include "system/scratch_space.h"

#ifndef OLKPACK_VERSION
// Version shown by --version and the top-level help when the build does not define one.
#define OLKPACK_VERSION "unknown"
#endif

namespace {

// One row per subcommand; new ones only add a row.
const CommandInfo kCommands[] = {
    {"diff", RunDiff,
     "diff OLD_DIR NEW_DIR -o OUT.pat [-f] [--threads N] [--memory LIMIT] [--format-version N] "
     "[--exclude PATTERN]... [--exclude-from FILE]... [--links refuse|skip|follow]",
     "Builds patch data that turns the folder tree OLD_DIR into NEW_DIR."},
    {"installer", RunInstaller,
     "installer --from BUILD --to BUILD OLD_DIR NEW_DIR -o OUT.exe [-f] [--stub STUB.exe] "
     "[--engine patcheng.dll] [--threads N] [--memory LIMIT] [--exclude PATTERN]... [--exclude-from FILE]... "
     "[--links refuse|skip|follow] [--cert CERT.pfx [--password-file FILE] [--timestamp-url URL] "
     "[--signer PROGRAM]]",
     "Makes a ready installer from two client builds: patch data, version info and engine on the "
     "stub, signed on request."},
    {"apply", RunApply, "apply DIR PATCH [--no-sync]",
     "Applies patch data (a file of it, or an installer's) to a client folder, as the installer does."},
    {"check", RunCheck, "check DIR PATCH",
     "Tells, without changing anything, whether patch data (a file of it, or an installer's) would apply "
     "to a client folder, and lists every file that stands in the way."},
    {"info", RunInfo, "info PATCH", "Checks patch data (a file of it, or an installer's) and lists its entries."},
    {"sign", RunSign,
     "sign PROGRAM --cert CERT.pfx [--password-file FILE] [--timestamp-url URL] [--signer PROGRAM] "
     "[-o OUT.exe [-f]]",
     "Signs a program (an installer) with Authenticode, in place or into OUT.exe."},
    {"pack", RunPack, "pack --stub STUB.exe -o OUT.exe [-f] MEMBER_FILE...",
     "Appends an archive of the member files to the stub."},
    {"digest", RunDigest, "digest DIR [--exclude PATTERN]... [--exclude-from FILE]... [--links refuse|skip|follow]",
     "Lists what of a build goes into a patch, with each file's content hash, for a pipeline to see what "
     "changed."},
    {"list", RunList, "list INSTALLER", "Lists the members of an installer's archive."},
    {"extract", RunExtract, "extract INSTALLER NAME -o OUT|- [-f]",
     "Copies one member of an installer's archive to a file, or to standard output (-o -)."},
};

// Printed only by the top-level help; each command's Help() points here instead of repeating it.
const char kExitStatus[] =
    "exit status:\n"
    "  0    success (and after --help or --version)\n"
    "  1    a failure, told in one line on stderr\n"
    "  2    a mistake on the command line, told in one line on stderr; nothing was done\n"
    "  apply, check and info end with the engine's result code instead of 1 when the engine refuses:\n"
    "  2 out of memory, 7 the patch data cannot be read, 9 invalid patch data,\n"
    "  15 a file to update is missing, 18 a file or folder cannot be created,\n"
    "  29 not enough disk space, 36 a file to update has unexpected contents,\n"
    "  38 a file is in use or not writable\n"
    "  (with --json, result_name tells a mistake on the command line from out of memory)\n";

void PrintHelp() {
  printf("olkpack %s: makes and checks the installer and its patch data.\n\nusage: olkpack COMMAND [ARGUMENTS]\n\ncommands:\n",
         OLKPACK_VERSION);
  // %-10s pads each name to ten columns; the longest, "installer", has nine characters, so a space
  // always separates name and summary.
  for (const CommandInfo& c : kCommands) printf("  %-10s %s\n", c.name, c.summary);
  printf("\nevery command takes -q/--quiet, -v/--verbose and --json; olkpack help COMMAND (or olkpack COMMAND\n"
         "--help) tells more of one.\n\n%s", kExitStatus);
}

}  // namespace

// Exact, case-sensitive match; the pointer is into the static table, so it stays valid for the
// whole run.
const CommandInfo* FindCommand(const std::string& name) {
  for (const CommandInfo& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

namespace {

// Mistakes made before any command is known, reported with the same status as a command's own
// mistakes.
int Usage(const std::string& what) {
  fprintf(stderr, "olkpack: %s (try olkpack --help)\n", what.c_str());
  report::Failure("", what);
  return report::kUsage;
}

int Run(int argc, char** argv) {
  if (argc < 2) return Usage("no command given");
  const std::string first = argv[1];
  // --version counts only as the first word, and extra words are refused rather than ignored.
  if (first == "--version" || first == "-V") {
    if (argc != 2) return Usage("--version takes no arguments");
    printf("olkpack %s\n", OLKPACK_VERSION);
    return 0;
  }
  // "help" alone is the same as --help; "help CMD" falls through to run that command with --help.
  if (first == "--help" || first == "-h" || (first == "help" && argc == 2)) {
    PrintHelp();
    return 0;
  }
  if (first == "help") {
    const CommandInfo* c = argc == 3 ? FindCommand(argv[2]) : nullptr;
    if (!c) return Usage(argc == 3 ? "help: unknown command \"" + std::string(argv[2]) + "\"" : "help: name one command");
    // Writable arrays because run() takes char**; with one argument the command's Parse() catches
    // CallForHelp and prints that command's help.
    char help[] = "--help";
    char* args[] = {help, nullptr};
    return c->run(1, args);
  }
  if (const CommandInfo* c = FindCommand(first)) {
    // Names the command for the report while keeping the JSON choice made in main().
    report::Begin(c->name, report::Json());
    // argv + 2 skips the program and command names; Parse() puts the command's name back in front
    // for CLI11.
    return c->run(argc - 2, argv + 2);
  }
  return Usage("unknown command \"" + first + "\"");
}

// --json anywhere asks for the report, also when the command line is
// wrong: a pipeline then still gets an object to read.
bool AsksForJson(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // After "--" every word is positional, so a later "--json" is an argument such as a file name,
    // not a request for the report.
    if (strcmp(argv[i], "--") == 0) return false;
    if (strcmp(argv[i], "--json") == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  host::PrepareConsole();
  // Before any thread starts: they all inherit the blocked interrupts.
  scratch::RemoveOnInterrupt();
  // UTF-8 arguments on every system (on Windows, argv is in the ANSI code
  // page and cannot carry every name).
  std::vector<std::string> args = host::ProgramArguments(argc, argv);
  std::vector<char*> pointers;
  // The pointers point into `args`, which outlives Run(); the trailing null keeps the usual
  // argv[argc] == nullptr form.
  for (std::string& a : args) pointers.push_back(&a[0]);
  pointers.push_back(nullptr);
  const int argCount = static_cast<int>(args.size());
  // Begun before Run() so that a wrong command line still yields a JSON object when --json was
  // given.
  report::Begin("", AsksForJson(argCount, pointers.data()));
  return report::Finish(Run(argCount, pointers.data()));
}
