// `tideport serve`: the local WebSocket server for phones.
#pragma once
#include <string>
#include <vector>

namespace tidelink::cli {

// Parses the serve flags, settles the tokens, starts the app-server and serves until a signal
// ends the process. Returns only on usage errors (the exit status).
int RunServe(const std::string& codex, const std::vector<std::string>& args);

}  // namespace tidelink::cli
