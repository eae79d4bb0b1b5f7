// One subcommand's command line, parsed by CLI11: its options and
// positional arguments, and the options every command takes (-h/--help,
// -q/--quiet, -v/--verbose, --json). Every command parses through this,
// so that all of them treat help and mistakes alike:
//   --help   the command's help on stdout, exit status 0, nothing done;
//   mistake  one line on stderr, "olkpack CMD: what is wrong (usage: ...)",
//            exit status 2, nothing done.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

// One row of olkpack's command table (main.cpp).
struct CommandInfo {
  const char* name;
  int (*run)(int argc, char** argv);
  const char* usage;    // synopsis without "olkpack "
  const char* summary;  // one sentence
};

/*! FindCommand() :
 *  @return : the row of `name`, or null for an unknown command. */
const CommandInfo* FindCommand(const std::string& name);

class CommandLine {
 public:
  /*! CommandLine() :
   *  For the command `name` of the table. */
  explicit CommandLine(const char* name);

  CLI::App& app() { return app_; }

  /*! Alias() :
   *  A second spelling of `option`, kept working for scripts but not
   *  shown in the help. */
  CLI::Option* Alias(CLI::Option* option, const std::string& name, std::string& value);

  /*! Parse() :
   *  Parses the arguments after the command's name.
   *  @return : -1 when the command should run; else the exit status to
   *            return at once (0 after --help, 2 after a mistake). */
  int Parse(int argc, char** argv);

  /*! Mistake() :
   *  Reports a mistake found after parsing (a combination the options do
   *  not allow) as Parse() reports its own. @return : 2. */
  int Mistake(const std::string& what) const;

  /*! Help() :
   *  The command's help: its sentence, one usage line, its arguments and
   *  options with their values' names, and where the exit statuses are. */
  std::string Help() const;

 private:
  std::string Explain(const CLI::ParseError& e) const;

  const CommandInfo& info_;
  CLI::App app_;
  bool quiet_ = false, verbose_ = false, json_ = false;
};
