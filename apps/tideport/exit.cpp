/*
 * Ends the process or writes output. Exit flushes standard output and error and then calls _exit,
 * which skips atexit handlers and static destructors. Must and Fatal differ only in the prefix of
 * their line, and both exit with status 1.
 */
#include "exit.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace tidelink::cli {

void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

void Must(std::string_view message) {
  std::string line = "error: " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  Exit(1);
}

void Fatal(std::string_view where, std::string_view message) {
  std::string line = std::string(where) + ": " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  Exit(1);
}

void PrintOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void ForwardCodexStderr(std::string_view line) {
  std::string out = "[codex] ";
  out.append(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace tidelink::cli
