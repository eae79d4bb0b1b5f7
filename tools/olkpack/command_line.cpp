/*
 * Wraps one subcommand's CLI11 parser so that every command handles help and mistakes the same
 * way. The constructor finds the command's table row and adds the -h, -q, -v and --json switches
 * shared by all commands. The command then adds its own options through app() and Alias() and
 * calls Parse(), which returns -1 to let it run, or an exit status after printing help or a
 * one-line mistake. Explain() rewrites CLI11's exception text into that line, and Help() builds
 * the help from the registered options, skipping aliases by their empty group.
 */
#include "command_line.h"

#include <stdio.h>

#include <string>
#include <vector>

#include "report.h"
#include "system/path_kind.h"
#include "windows_switches.h"

// `name` must be a row of the command table, since the row is dereferenced at once; info_ is
// declared before app_, so it is set first and app_ can take its summary.
CommandLine::CommandLine(const char* name) : info_(*FindCommand(name)), app_(info_.summary, name) {
  // Read by ReadSwitches() instead (windows_switches.h).
  app_.allow_windows_style_options(false);
  // -h/--help now throws CLI::CallForHelp, which Parse() catches to print Help() instead of
  // CLI11's own help.
  app_.set_help_flag("-h,--help", "show this help");
  app_.add_flag("-q,--quiet", quiet_, "no progress and no summary on stderr (errors are still shown)");
  app_.add_flag("-v,--verbose", verbose_, "more detail on stderr");
  app_.add_flag("--json", json_, "one JSON object on stdout, also on failure (docs/json-reports.md)");
}

// Both spellings write to the same `value`; the empty group hides the alias from Help(), and
// excludes() turns giving both into an ExcludesError, which Explain() words as "given more than
// once".
CLI::Option* CommandLine::Alias(CLI::Option* option, const std::string& name, std::string& value) {
  return app_.add_option(name, value)->group("")->excludes(option);
}

namespace {

// The name of a value as the help and the man page show it: the name the
// option was given, never the parser's type tag.
std::string ValueName(const CLI::Option& o) {
  // Only the part before any ':' is compared, so the parser's tags map to N or VALUE, while names
  // set with type_name(), such as CERT.pfx, pass through.
  std::string type = o.get_type_name();
  type = type.substr(0, type.find(':'));
  if (type == "UINT" || type == "INT" || type == "NUMBER") return "N";
  if (type == "TEXT" || type.empty()) return "VALUE";
  return type;
}

std::string Column(const std::string& left, const std::string& right) {
  std::string line = "  " + left;
  // Pads the left part to column 28: "  -q, --quiet" is 13 characters and gets 15 spaces; a left
  // part of 28 or more puts the description on the next line, indented 28.
  line += line.size() < 28 ? std::string(28 - line.size(), ' ') : "\n" + std::string(28, ' ');
  return line + right + "\n";
}

// The last word of CLI11's message: the option, value or argument it names.
std::string After(const std::string& text, const std::string& marker) {
  // An empty result tells the caller that this form of message does not apply.
  const size_t at = text.find(marker);
  return at == std::string::npos ? std::string() : text.substr(at + marker.size());
}

}  // namespace

std::string CommandLine::Help() const {
  std::string text = std::string(info_.summary) + "\n\nusage: olkpack " + info_.usage + "\n";
  std::string arguments, options;
  for (const CLI::Option* o : app_.get_options()) {
    if (o->get_group().empty()) continue;  // an alias kept for scripts
    // A positional argument has no dashed names; get_name(true) gives its name as the user sees
    // it.
    if (!o->nonpositional()) {
      arguments += Column(o->get_name(true), o->get_description());
      continue;
    }
    std::string names;
    for (const std::string& s : o->get_snames()) names += "-" + s + ", ";
    // Four spaces stand in for a short name such as "-q, ", so long-only options line up with the
    // others.
    if (names.empty()) names = "    ";
    for (size_t i = 0; i < o->get_lnames().size(); ++i) names += (i ? ", --" : "--") + o->get_lnames()[i];
    // Flags expect no items and get no value name.
    if (o->get_items_expected_max() > 0) names += " " + ValueName(*o);
    options += Column(names, o->get_description());
  }
  if (!arguments.empty()) text += "\narguments:\n" + arguments;
  text += "\noptions:\n" + options;
  return text + "\nexit status: see olkpack --help\n";
}

// Chooses the wording by the exception's dynamic type; the lambda takes a null pointer only to
// carry the type for dynamic_cast. `option` is the message text before its first ':'.
std::string CommandLine::Explain(const CLI::ParseError& e) const {
  const std::string what = e.what();
  auto is = [&e](auto* type) { return dynamic_cast<decltype(type)>(&e) != nullptr; };
  const std::string option = what.substr(0, what.find(':'));
  if (is(static_cast<const CLI::ExtrasError*>(nullptr))) {
    const std::string extra = After(what, "expected: ");
    // A leftover word that starts with '-' and is longer than one character is an unknown option;
    // a lone "-" or any other word is one argument too many.
    return extra.rfind('-', 0) == 0 && extra.size() > 1 ? "unknown option " + extra
                                                         : "one argument too many: " + extra;
  }
  if (is(static_cast<const CLI::RequiredError*>(nullptr))) {
    const std::string name = what.substr(0, what.find(" is required"));
    return "missing " + name;
  }
  if (is(static_cast<const CLI::ArgumentMismatch*>(nullptr)))
    return what.find("At Most") != std::string::npos ? option + " is given more than once"
                                                     : option + " needs a value";
  if (is(static_cast<const CLI::ValidationError*>(nullptr))) {
    const std::string range = After(what, "not in range ");
    if (!range.empty()) {
      // The value is the text between "Value " and " not in range", and the bounds are the first
      // and last words of the range text.
      const std::string value = what.substr(what.find("Value ") + 6, what.find(" not in range") - what.find("Value ") - 6);
      return option + " " + value + ": not a number from " + range.substr(0, range.find(' ')) + " to " +
             range.substr(range.rfind(' ') + 1);
    }
    const std::string choices = After(what, " not in {");
    if (!choices.empty()) {
      std::string list;
      for (char c : choices.substr(0, choices.find('}'))) list += c == ',' ? std::string(", ") : std::string(1, c);
      // Skipping option.size() + 2 characters passes the option name, its colon and a space,
      // leaving the value given before " not in {".
      return option + " " + what.substr(option.size() + 2, what.find(" not in {") - option.size() - 2) +
             ": choose one of " + list;
    }
  }
  if (is(static_cast<const CLI::ConversionError*>(nullptr))) return "cannot read the value of " + After(what, "convert: ");
  if (is(static_cast<const CLI::RequiresError*>(nullptr))) return option.substr(0, option.find(' ')) + " needs " + After(what, "requires ");
  if (is(static_cast<const CLI::ExcludesError*>(nullptr)))
    return what.substr(0, what.find(' ')) + " is given more than once (also under its older spelling)";
  return what;
}

int CommandLine::Parse(int argc, char** argv) {
  std::vector<std::string> given(argv, argv + argc);
#if defined(_WIN32)
  // The callback tells ReadSwitches() whether a word names an existing entry of the file system,
  // of any kind but missing or unknown.
  given = switches::ReadSwitches(app_, given, [](const std::string& path) {
    const host::PathKind kind = host::KindOf(path);
    return kind != host::PathKind::kMissing && kind != host::PathKind::kUnknown;
  });
#endif
  std::vector<const char*> args;
  // CLI11 expects a program name first, so the command's name takes that place; the other pointers
  // point into `given`, which lives until parsing ends.
  args.push_back(info_.name);
  for (const std::string& a : given) args.push_back(a.c_str());
  try {
    app_.parse(static_cast<int>(args.size()), args.data());
  } catch (const CLI::CallForHelp&) {
    // Help replaces any JSON report, and a failed write to stdout turns the exit status into
    // report::kFailed.
    report::Begin(report::Command(), false);  // help is all the output
    fputs(Help().c_str(), stdout);
    return fflush(stdout) == 0 ? 0 : report::kFailed;
  } catch (const CLI::ParseError& e) {
    return Mistake(Explain(e));
  }
  // A command run by another keeps what its caller was given.
  if (quiet_) report::SetQuiet();
  if (verbose_) report::SetVerbose();
  // -1 tells the command to go on and run.
  return -1;
}

// Same line shape as a parse mistake, with the usage taken from the command's table row.
int CommandLine::Mistake(const std::string& what) const {
  fprintf(stderr, "%s%s (usage: olkpack %s)\n", report::Prefix().c_str(), what.c_str(), info_.usage);
  report::Failure("", what);
  return report::kUsage;
}
