// Where a command may write its output. Outputs are regular files written
// whole (system/atomic_output.h); before any work the target is checked:
//   - an existing link, folder, pipe or device is refused, never replaced
//     or written through;
//   - a file the command reads (under any name) or a file inside a folder
//     it reads is refused: the output would destroy or feed its own input;
//   - an existing file is replaced only with -f/--force, as zstd and
//     xdelta3 do;
//   - the folder it goes into must exist;
//   - "-" is standard output on the commands whose output is one stream,
//     and refused on the others rather than becoming a file named "-".
#pragma once

#include <string>
#include <vector>

struct OutputRule {
  bool force = false;                    // -f/--force given
  bool standardOutput = false;           // "-" is standard output here
  std::vector<std::string> inputs;       // files the command reads
  std::vector<std::string> trees;        // folders the command reads whole
};

/*! IsStandardOutput() :
 *  Whether `path` asks for standard output ("-"). */
inline bool IsStandardOutput(const std::string& path) { return path == "-"; }

/*! CheckOutput() :
 *  @return : true when `path` may be written under `rule`; false with
 *  `cause` set for the error line "olkpack: PATH: cause". */
bool CheckOutput(const std::string& path, const OutputRule& rule, std::string* cause);
