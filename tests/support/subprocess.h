// Running programs from tests: one-shot runs with captured output, long-lived children with piped
// standard streams, scratch directories in the build tree, and polling of files. Programs are
// started directly from an argument vector (never through a shell). Every wait is bounded.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tidelink::testing {

// Changes to the test process's environment for one child: `set` adds or replaces variables,
// `unset` removes them (applied after `set`).
struct EnvOverrides {
  std::vector<std::pair<std::string, std::string>> set;
  std::vector<std::string> unset;
};

struct RunResult {
  int exit_code = -1;      // the exit status, or -1 when the program was ended by a signal
  int term_signal = 0;     // the signal that ended the program, 0 when it exited
  bool timed_out = false;  // the program was still running at the deadline and was killed
  std::string out, err;    // everything written to standard output and standard error
};

// Runs argv[0] (looked up on PATH when it has no slash) with the given environment changes,
// feeds it stdin_data and then end of input, and collects both output streams until it exits.
// When it has not exited after `timeout`, it is killed with SIGKILL and timed_out is set.
// Throws std::system_error when the program cannot be started. Inside a TEST body gtest's own
// Test::Run hides this name: call it as tidelink::testing::Run.
RunResult Run(const std::vector<std::string>& argv, const EnvOverrides& env,
              std::chrono::milliseconds timeout, const std::string& stdin_data = "");

// A running program with piped standard input, output and error. Background threads copy
// output and error into buffers as they arrive. The destructor kills the program (SIGKILL) if it
// is still running and reaps it. Methods may be called from any thread.
class Child {
 public:
  enum class Stream { kOut, kErr };

  // Starts the program; throws std::system_error when it cannot be started.
  explicit Child(const std::vector<std::string>& argv, const EnvOverrides& env = {});
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t Pid() const { return pid_; }

  // Waits until pred holds for everything read so far from the stream. Returns false at the
  // deadline, or once the stream has ended without pred holding.
  bool WaitForOutput(const std::function<bool(const std::string&)>& pred,
                     std::chrono::milliseconds timeout, Stream which = Stream::kOut);
  // Waits until the stream contains `needle`.
  bool WaitForOutput(std::string_view needle, std::chrono::milliseconds timeout,
                     Stream which = Stream::kOut);

  // Waits until the stream has reached its end (the program and everything it started closed
  // it). Returns false at the deadline.
  bool WaitForEnd(Stream which, std::chrono::milliseconds timeout);

  // Snapshots of what has been read so far.
  std::string Out() const;
  std::string Err() const;

  // Writes all of data to the program's standard input; false when the pipe is closed or broken.
  bool WriteStdin(std::string_view data);
  // Closes the program's standard input (it sees end of stream). Idempotent.
  void CloseStdin();

  // Sends sig to the program unless it has already been reaped. Returns false if it was.
  bool Signal(int sig);

  // Waits up to `timeout` for the program to exit and returns its status: the exit code, or 128
  // plus the signal number when a signal ended it. Once it has exited, also waits (within the
  // same deadline) until both output streams are read to their end, so Out() and Err() are
  // complete. Returns nothing when it is still running at the deadline.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  struct Buffer {
    std::string data;
    bool ended = false;
  };
  void ReadLoop(int fd, Buffer* buf);
  bool Reap(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};  // written to stop the reader threads
  std::mutex stdin_mu_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Buffer out_, err_;
  std::optional<int> status_;  // guarded by mu_
  std::mutex reap_mu_;         // one waitpid caller at a time
  std::thread out_reader_, err_reader_;
};

// A fresh, empty directory under "<build dir>/tmp-tests/", removed with its contents by the
// destructor.
class TempDir {
 public:
  // The directory's name starts with prefix (letters, digits, '-', '_'; others become '_').
  explicit TempDir(std::string_view prefix = "t");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& Path() const { return path_; }

  // Writes content to the relative path `name` inside the directory (creating parent folders)
  // and returns the full path. Throws std::invalid_argument for an absolute name or one with a
  // ".." component, std::runtime_error when the file cannot be written.
  std::string Write(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

// Polls the file until its content contains `needle` and returns that content; nothing when the
// timeout passes first (a missing file counts as empty).
// The whole content of a file ("" when it cannot be read), and whether a path exists.
std::string ReadAll(const std::string& path);
bool Exists(const std::string& path);

std::optional<std::string> WaitForFileContains(const std::string& path, std::string_view needle,
                                               std::chrono::milliseconds timeout);

}  // namespace tidelink::testing
