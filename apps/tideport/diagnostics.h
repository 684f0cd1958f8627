// The diagnostic subcommands: list, read THREAD_ID, demo-turn.
#pragma once
#include <string>
#include <vector>

namespace tidelink::cli {

// Starts the app-server, initializes it and runs the named subcommand ("list", "read", "demo-turn";
// any other name is reported after initialization). Returns the exit status.
int RunDiagnostic(const std::string& codex, const std::string& name,
                  const std::vector<std::string>& args);

}  // namespace tidelink::cli
