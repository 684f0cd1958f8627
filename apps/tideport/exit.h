// How tideport ends: at once, with nothing deferred run (so an app-server child is not closed).
#pragma once
#include <string_view>

namespace tidelink::cli {

// Writes "error: <message>\n" to standard error and exits with status 1.
[[noreturn]] void Must(std::string_view message);
// Writes "<where>: <message>\n" to standard error and exits with status 1.
[[noreturn]] void Fatal(std::string_view where, std::string_view message);
// Flushes standard output and error and ends the process with status.
[[noreturn]] void Exit(int status);
// Writes text to standard output and flushes it at once (scripts and supervisors wait for it).
void PrintOut(std::string_view text);
// Writes one line of the app-server's standard error to ours as "[codex] <line>".
void ForwardCodexStderr(std::string_view line);

}  // namespace tidelink::cli
