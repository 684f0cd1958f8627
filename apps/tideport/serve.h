// `tideport serve`: the local WebSocket server for phones.
#pragma once
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "util/context.h"

namespace tidelink::bridge {
class Server;
}

namespace tidelink::cli {

// Parses the serve flags, settles the tokens, starts the app-server and serves until a signal
// ends the process. Returns only on usage errors (the exit status).
int RunServe(const std::string& codex, const std::vector<std::string>& args);

// Switches end-to-end encryption on when TIDELINK_E2EE is exactly "1": the state directory, the
// registry watch (every 2 s, for the life of ctx) and the status line; a failure ends the process
// with status 1.
void EnableE2EE(boost::asio::any_io_executor ex, util::ContextPtr ctx, bridge::Server& server);

}  // namespace tidelink::cli
