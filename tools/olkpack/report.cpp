/*
 * Keeps one file-wide State for the run. Begin and the setters fill it, Failure keeps only the
 * first failure, Success cannot overwrite a failure, and Finish turns the state into the single
 * JSON object when --json was given. The command's own Fields are copied in last, so a field named
 * like a standard key replaces that key.
 */
#include "report.h"

#include <stdio.h>

namespace report {

namespace {

struct State {
  std::string command;
  bool json = false, quiet = false, verbose = false;
  bool resultSet = false, failed = false;
  int result = 0;
  std::string resultName, path, message;
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
} g_state;

}  // namespace

void Begin(const std::string& command, bool json) {
  g_state.command = command;
  g_state.json = json;
}
const std::string& Command() { return g_state.command; }
bool Json() { return g_state.json; }

void SetQuiet() { g_state.quiet = true; }
void SetVerbose() { g_state.verbose = true; }
bool Quiet() { return g_state.quiet; }
bool Verbose() { return g_state.verbose; }

std::string Prefix() { return g_state.command.empty() ? "olkpack: " : "olkpack " + g_state.command + ": "; }

nlohmann::ordered_json& Fields() { return g_state.fields; }

void SetResult(int code, const std::string& name) {
  g_state.resultSet = true;
  g_state.result = code;
  g_state.resultName = name;
}

void Failure(const std::string& path, const std::string& message) {
  if (g_state.failed) return;
  g_state.failed = true;
  g_state.path = path;
  g_state.message = message;
}

void Success(const std::string& path, const std::string& message) {
  if (g_state.failed) return;
  g_state.path = path;
  g_state.message = message;
}

int Finish(int status) {
  if (!g_state.json) return status;
  nlohmann::ordered_json object;
  object["command"] = g_state.command;
  // An engine result is reported as set. Otherwise the exit status names itself: 0 is ok, kUsage
  // is usage error, and anything else is failed.
  if (g_state.resultSet) {
    object["result"] = g_state.result;
    object["result_name"] = g_state.resultName;
  } else {
    object["result"] = status;
    object["result_name"] = status == 0 ? "ok" : status == kUsage ? "usage error" : "failed";
  }
  if (!g_state.message.empty()) object["message"] = g_state.message;
  if (!g_state.path.empty()) object["path"] = g_state.path;
  for (auto& item : g_state.fields.items()) object[item.key()] = item.value();
  // Names that are not UTF-8 (POSIX allows any bytes) get U+FFFD rather
  // than failing the report.
  const std::string text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (printf("%s\n", text.c_str()) < 0 || fflush(stdout) != 0) {
    fprintf(stderr, "%scannot write the report to stdout\n", Prefix().c_str());
    // A status of 0 becomes kFailed, so an unwritten report never exits as success.
    return status ? status : kFailed;
  }
  return status;
}

}  // namespace report
