// Starting a child program with its three standard streams piped to us.
#pragma once
#include <string>
#include <vector>

#include "util/result.h"

namespace tidelink::platform {

struct PipedChild {
  int pid = -1;
  int stdin_fd = -1;   // write end of the child's standard input
  int stdout_fd = -1;  // read end of its standard output
  int stderr_fd = -1;  // read end of its standard error
};

// Starts program with args (argv[1..]), inheriting our working directory and environment. A program
// name without "/" is looked up on PATH. All three descriptors are close-on-exec in this process.
// Errors read like "exec: \"codex\": executable file not found in $PATH" or
// "fork/exec /x/codex: permission denied".
util::Result<PipedChild> StartPiped(const std::string& program, const std::vector<std::string>& args);

// Kills the child at once (SIGKILL) and waits for it. Returns "" when it exited with status 0, else
// a description such as "signal: killed" or "exit status 3".
std::string KillAndWait(int pid);

// Describes a wait status the way the rest of the system reports process outcomes.
std::string DescribeWaitStatus(int status);

}  // namespace tidelink::platform
