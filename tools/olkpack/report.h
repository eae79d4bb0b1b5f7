// What a run of olkpack tells its caller besides its exit status: the
// command's name in front of every line on stderr, and with --json one
// object on stdout of the same shape for every command (docs/json-reports.md),
// for failures too.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace report {

// Exit statuses besides the engine's result codes (apply, check, info).
constexpr int kFailed = 1;
constexpr int kUsage = 2;

/*! Begin() :
 *  The command that runs (empty before one is known) and whether --json
 *  was given; set once by main. A command that runs another keeps its own
 *  name and report. */
void Begin(const std::string& command, bool json);
const std::string& Command();
bool Json();

/*! Quiet(), Verbose() :
 *  -q and -v, once any command line of the run has set them. */
void SetQuiet();
void SetVerbose();
bool Quiet();
bool Verbose();

/*! Prefix() :
 *  "olkpack CMD: ", or "olkpack: " before a command is known. */
std::string Prefix();

/*! Fields() :
 *  The command's own fields of the object (counts, bytes, entries). */
nlohmann::ordered_json& Fields();

/*! SetResult() :
 *  A result of the engine's (apply, check, info): its code and name. */
void SetResult(int code, const std::string& name);

/*! Failure() :
 *  What stopped the run: the file, folder or option it names (may be
 *  empty) and why. The first one stays: the rest follow from it. */
void Failure(const std::string& path, const std::string& message);

/*! Success() :
 *  The file the run wrote or read, and a one-line summary. */
void Success(const std::string& path, const std::string& message);

/*! Finish() :
 *  Prints the object with --json. @return : `status`, or 1 when it cannot
 *  be written. */
int Finish(int status);

}  // namespace report
