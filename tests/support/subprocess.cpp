/*
 * Process and file helpers for POSIX tests. SpawnPiped starts a program with new pipes on its
 * standard input, output and error. Run uses it for a one-shot run that feeds input and collects
 * both outputs with poll until they close or a deadline passes, then reaps the exit status. Child
 * keeps a long-lived process: two reader threads append output to buffers under mu_ and wake
 * waiters through cv_, a stop pipe tells them to quit, and Reap and Wait collect the status once.
 * TempDir makes a per-test folder under the build directory and removes it when destroyed; the
 * last helpers read and poll files.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "support/paths.h"

// BuildEnv copies the parent's environment from here.
extern char** environ;

namespace tidelink::testing {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void ThrowErrno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A write to a child whose input is closed must fail with EPIPE rather than end the test program.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Clamped to [0, INT32_MAX] so poll never gets a negative (infinite) time-out; a deadline already
// passed gives 0, so poll returns at once.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT32_MAX));
}

std::vector<std::string> BuildEnv(const EnvOverrides& env) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  auto remove = [&out](const std::string& name) {
    std::erase_if(out, [&name](const std::string& entry) {
      // The name must be followed directly by '=', so removing "PATH" leaves "PATHEXT=..." in
      // place.
      return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
             entry[name.size()] == '=';
    });
  };
  for (const auto& [name, value] : env.set) {
    remove(name);
    out.push_back(name + "=" + value);
  }
  // Unsets are applied after sets, so a name in both lists ends up absent.
  for (const std::string& name : env.unset) remove(name);
  return out;
}

// The pointers point into v's own strings, so v must outlive the result and not change; the
// trailing null ends the list as spawn requires.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct Spawned {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;  // parent ends: write to in, read from out and err
};

Spawned SpawnPiped(const std::vector<std::string>& argv, const EnvOverrides& env) {
  if (argv.empty()) throw std::invalid_argument("empty argument vector");
  IgnoreSigpipe();
  // Index 0 is stdin, 1 stdout, 2 stderr. All ends are close-on-exec; dup2 onto 0, 1 and 2 gives
  // the child copies without that flag, so only those survive exec.
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  auto close_all = [&pipes] {
    for (auto& p : pipes) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  for (auto& p : pipes) {
    // If a later pipe fails, the ones already made are closed before throwing.
    if (::pipe2(p, O_CLOEXEC) != 0) {
      int e = errno;
      close_all();
      ThrowErrno(e, "pipe2");
    }
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipes[0][0], 0);
  posix_spawn_file_actions_adddup2(&actions, pipes[1][1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipes[2][1], 2);

  // CStrings needs mutable strings, so argv is copied.
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = BuildEnv(env);
  std::vector<char*> cargs = CStrings(args);
  std::vector<char*> cenv = CStrings(envs);
  pid_t pid = -1;
  // posix_spawnp looks argv[0] up in PATH and reports failure through its return value, not errno.
  int rc = ::posix_spawnp(&pid, cargs[0], &actions, nullptr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    close_all();
    ThrowErrno(rc, "spawn " + argv[0]);
  }
  // The parent drops the child's ends, so its reads see end of file once the child side closes.
  CloseFd(pipes[0][0]);
  CloseFd(pipes[1][1]);
  CloseFd(pipes[2][1]);
  return Spawned{pid, pipes[0][1], pipes[1][0], pipes[2][0]};
}

#ifdef SYS_pidfd_open
// A pidfd becomes readable when the process exits, which lets WaitExited sleep in poll; without it
// the loop checks every 2 ms.
int PidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
#else
int PidFd(pid_t) { return -1; }
#endif

// Waits until the process has exited (leaving it a zombie, so its pid stays reserved) or the
// deadline passes. Returns whether it exited.
bool WaitExited(pid_t pid, Clock::time_point deadline) {
  int pidfd = PidFd(pid);
  for (;;) {
    siginfo_t info{};
    // WNOHANG returns at once (si_pid stays 0 while the child runs), and WNOWAIT leaves it
    // waitable for the later waitpid.
    int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0 && info.si_pid == pid) break;
    if (rc != 0 && errno != EINTR) break;  // no such child: let the caller's waitpid report it
    if (Clock::now() >= deadline) {
      if (pidfd >= 0) ::close(pidfd);
      return false;
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, RemainingMs(deadline));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return true;
}

// Exit status as the shell reports it, so SIGKILL (9) gives 128 + 9 = 137; -1 when neither case
// applies.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

// ---- Run --------------------------------------------------------------------------------------

RunResult Run(const std::vector<std::string>& argv, const EnvOverrides& env,
              std::chrono::milliseconds timeout, const std::string& stdin_data) {
  Spawned sp = SpawnPiped(argv, env);
  ::fcntl(sp.in, F_SETFL, ::fcntl(sp.in, F_GETFL) | O_NONBLOCK);
  RunResult result;
  std::size_t written = 0;
  // With no input, stdin is closed at once so the child sees end of file.
  if (stdin_data.empty()) CloseFd(sp.in);
  auto deadline = Clock::now() + timeout;
  bool killed = false;
  char buf[65536];
  while (sp.out >= 0 || sp.err >= 0) {
    pollfd fds[3];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (sp.in >= 0) {
      idx_in = n;
      fds[n++] = {sp.in, POLLOUT, 0};
    }
    if (sp.out >= 0) {
      idx_out = n;
      fds[n++] = {sp.out, POLLIN, 0};
    }
    if (sp.err >= 0) {
      idx_err = n;
      fds[n++] = {sp.err, POLLIN, 0};
    }
    int rc = ::poll(fds, static_cast<nfds_t>(n), RemainingMs(deadline));
    if (rc < 0 && errno == EINTR) continue;
    // On the first time-out the child is killed and gets 2 more seconds to flush; a second
    // time-out stops collecting.
    if (rc == 0) {
      if (killed) break;  // something else holds the pipes open: stop collecting
      ::kill(sp.pid, SIGKILL);
      killed = true;
      result.timed_out = true;
      deadline = Clock::now() + std::chrono::seconds(2);
      CloseFd(sp.in);
      continue;
    }
    if (idx_in >= 0 && fds[idx_in].revents != 0) {
      ssize_t w = ::write(sp.in, stdin_data.data() + written, stdin_data.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      // Stdin is closed when all input is written or on a hard error such as EPIPE (SIGPIPE is
      // ignored).
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == stdin_data.size()) {
        CloseFd(sp.in);
      }
    }
    // One read per ready stream per round; a hang-up also sets revents, and its 0-byte read closes
    // the descriptor.
    auto drain = [&](int idx, int& fd, std::string& into) {
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        into.append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        CloseFd(fd);
      }
    };
    drain(idx_out, sp.out, result.out);
    drain(idx_err, sp.err, result.err);
  }
  CloseFd(sp.in);
  CloseFd(sp.out);
  CloseFd(sp.err);
  // The same deadline applies, including any 2-second extension; a child still alive then is
  // killed.
  if (!WaitExited(sp.pid, deadline)) {
    ::kill(sp.pid, SIGKILL);
    result.timed_out = true;
  }
  int status = 0;
  while (::waitpid(sp.pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A signal death sets term_signal and leaves exit_code as RunResult initialises it.
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

// ---- Child ------------------------------------------------------------------------------------

Child::Child(const std::vector<std::string>& argv, const EnvOverrides& env) {
  // The stop pipe is made first; if spawning throws, both ends are closed before rethrowing.
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) ThrowErrno(errno, "pipe2");
  Spawned sp;
  try {
    sp = SpawnPiped(argv, env);
  } catch (...) {
    CloseFd(stop_pipe_[0]);
    CloseFd(stop_pipe_[1]);
    throw;
  }
  pid_ = sp.pid;
  stdin_fd_ = sp.in;
  int out_fd = sp.out, err_fd = sp.err;
  // Each reader takes its descriptor by value and closes it when done; both share mu_, cv_ and the
  // stop pipe.
  out_reader_ = std::thread([this, out_fd] { ReadLoop(out_fd, &out_); });
  err_reader_ = std::thread([this, err_fd] { ReadLoop(err_fd, &err_); });
}

Child::~Child() {
  // Closing stdin first lets a child that reads to end of file exit; Reap with the current time
  // only checks, and SIGKILL follows if it is still running.
  CloseStdin();
  if (!Reap(Clock::now())) {
    Signal(SIGKILL);
    Reap(Clock::now() + std::chrono::seconds(30));
  }
  // Output after this point is of no interest; grandchildren may still hold the pipes.
  char b = 'x';
  // The byte is never read, so the stop pipe stays readable and wakes both readers.
  [[maybe_unused]] ssize_t w = ::write(stop_pipe_[1], &b, 1);
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  CloseFd(stop_pipe_[0]);
  CloseFd(stop_pipe_[1]);
}

void Child::ReadLoop(int fd, Buffer* buf) {
  char chunk[65536];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Stop is checked before reading, so output still queued in the pipe is dropped once stop is
    // signalled.
    if (fds[1].revents != 0) break;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // End of file or an error ends the loop; the descriptor is then closed, ended is set under mu_
    // and all waiters are woken.
    if (n <= 0) break;
    {
      std::lock_guard lock(mu_);
      buf->data.append(chunk, static_cast<std::size_t>(n));
    }
    cv_.notify_all();
  }
  ::close(fd);
  {
    std::lock_guard lock(mu_);
    buf->ended = true;
  }
  cv_.notify_all();
}

bool Child::WaitForOutput(const std::function<bool(const std::string&)>& pred,
                          std::chrono::milliseconds timeout, Stream which) {
  const Buffer& buf = which == Stream::kOut ? out_ : err_;
  std::unique_lock lock(mu_);
  bool held = false;
  // The predicate runs under mu_ on every wake-up; the result is false on time-out or when the
  // stream ends without a match.
  cv_.wait_for(lock, timeout, [&] {
    held = pred(buf.data);
    return held || buf.ended;
  });
  return held;
}

bool Child::WaitForOutput(std::string_view needle, std::chrono::milliseconds timeout,
                          Stream which) {
  return WaitForOutput(
      [needle](const std::string& s) { return s.find(needle) != std::string::npos; }, timeout,
      which);
}

bool Child::WaitForEnd(Stream which, std::chrono::milliseconds timeout) {
  const Buffer& buf = which == Stream::kOut ? out_ : err_;
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return buf.ended; });
}

std::string Child::Out() const {
  std::lock_guard lock(mu_);
  return out_.data;
}

std::string Child::Err() const {
  std::lock_guard lock(mu_);
  return err_.data;
}

bool Child::WriteStdin(std::string_view data) {
  std::lock_guard lock(stdin_mu_);
  while (!data.empty()) {
    if (stdin_fd_ < 0) return false;
    ssize_t n = ::write(stdin_fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Child::CloseStdin() {
  std::lock_guard lock(stdin_mu_);
  CloseFd(stdin_fd_);
}

bool Child::Signal(int sig) {
  // Reaping happens under mu_ as well, so the pid cannot be recycled between check and kill.
  std::lock_guard lock(mu_);
  // A set status_ means the child was reaped, so its pid may already belong to another process.
  if (status_) return false;
  return ::kill(pid_, sig) == 0;
}

bool Child::Reap(Clock::time_point deadline) {
  // reap_mu_ lets only one caller reach waitpid; mu_ is not held while waiting, so readers keep
  // appending.
  std::lock_guard reap_lock(reap_mu_);
  {
    std::lock_guard lock(mu_);
    if (status_) return true;
  }
  if (!WaitExited(pid_, deadline)) return false;
  std::lock_guard lock(mu_);
  int status = 0;
  pid_t rc;
  while ((rc = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  // A waitpid that fails, as for an unknown child, stores -1.
  status_ = rc == pid_ ? DecodeStatus(status) : -1;
  return true;
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  if (!Reap(deadline)) return std::nullopt;
  std::unique_lock lock(mu_);
  // After the exit, both output streams are given until the same deadline to end; the status is
  // returned either way.
  cv_.wait_until(lock, deadline, [this] { return out_.ended && err_.ended; });
  return status_;
}

// ---- TempDir ----------------------------------------------------------------------------------

TempDir::TempDir(std::string_view prefix) {
  // Characters outside letters, digits, '-' and '_' become '_', so "a b/c" gives "a_b_c"; an empty
  // result becomes "t".
  std::string clean;
  for (char c : prefix) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    clean.push_back(ok ? c : '_');
  }
  if (clean.empty()) clean = "t";
  std::filesystem::path root = std::filesystem::path(BuildDir()) / "tmp-tests";
  std::filesystem::create_directories(root);
  std::string tmpl = (root / (clean + "-XXXXXX")).string();
  // mkdtemp replaces the six X's with unique characters and creates the folder in one step.
  if (::mkdtemp(tmpl.data()) == nullptr) ThrowErrno(errno, "mkdtemp " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(std::string_view name, std::string_view content) const {
  std::filesystem::path rel(name);
  // Absolute names and ".." parts are rejected so the file stays inside path_; "sub/x.txt" creates
  // sub first.
  if (name.empty() || rel.is_absolute()) {
    throw std::invalid_argument("TempDir::Write needs a relative name: " + std::string(name));
  }
  for (const auto& part : rel) {
    if (part == "..") {
      throw std::invalid_argument("TempDir::Write name leaves the directory: " + std::string(name));
    }
  }
  std::filesystem::path full = std::filesystem::path(path_) / rel;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream f(full, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  f.close();
  // The stream state is checked after close, so a failed write or flush throws.
  if (!f) throw std::runtime_error("cannot write " + full.string());
  return full.string();
}

// ---- files ------------------------------------------------------------------------------------

std::optional<std::string> WaitForFileContains(const std::string& path, std::string_view needle,
                                               std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // The file is reopened each round so growth is seen; a missing file reads as empty, and the
    // loop checks every 10 ms.
    std::ifstream f(path, std::ios::binary);
    std::string content;
    if (f) content.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    if (content.find(needle) != std::string::npos) return content;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Exists(const std::string& path) {
  struct stat st {};
  // True for any kind of entry that stat reaches, following symbolic links.
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace tidelink::testing
