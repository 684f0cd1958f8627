/*
 * Starts a child program with posix_spawn after resolving its path through PATH, connects its
 * standard input, output and error to three pipes, and later kills and reaps it. StartPiped owns
 * the six pipe ends until the spawn. On any failure it closes every end it opened; on success it
 * closes the child's ends and hands ours back in a PipedChild. The pipes are created
 * close-on-exec, so only the dup2'ed copies reach the child. KillAndWait and DescribeWaitStatus
 * turn a wait status into the short texts the rest of the system reports.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/strings.h"

extern char** environ;

namespace tidelink::platform {

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Requires a regular file with at least one execute bit; directories and non-executable files on
  // PATH are passed over.
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Finds name on PATH the way a shell would; an empty PATH entry means the current directory.
util::Result<std::string> LookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  for (std::string_view dir : util::Split(dirs, ":")) {
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return util::Errorf("exec: \"" + name + "\": executable file not found in $PATH");
}

void CloseAll(std::initializer_list<int> fds) {
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

}  // namespace

util::Result<PipedChild> StartPiped(const std::string& program,
                                    const std::vector<std::string>& args) {
  std::string path = program;
  // A name containing a slash is used as given, relative to the working directory when not
  // absolute.
  if (program.find('/') == std::string::npos) {
    auto found = LookPath(program);
    if (!found) return found.error();
    path = found.value();
  }

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0) return util::Errorf(std::string("stdin pipe: ") + std::strerror(errno));
  // Each later failure closes the pipes already made before returning, so no descriptors are left
  // open.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    CloseAll({in[0], in[1]});
    return util::Errorf(std::string("stdout pipe: ") + std::strerror(e));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    CloseAll({in[0], in[1], out[0], out[1]});
    return util::Errorf(std::string("stderr pipe: ") + std::strerror(e));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // In the child, the read end of in becomes descriptor 0 and the write ends of out and err become
  // 1 and 2.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);

  // The child starts with default signal handling, whatever we ignore (SIGPIPE) or block.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  // argv[0] is the name as given, not the resolved path, which is what a shell passes.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, which is why rc feeds strerror
  // below.
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The child's ends are closed on both paths; a copy of out[1] or err[1] left here would keep our
  // reads from ever seeing end of file.
  CloseAll({in[0], out[1], err[1]});
  if (rc != 0) {
    CloseAll({in[1], out[0], err[0]});
    std::string why = std::strerror(rc);
    // Lowercases the first letter so the text reads "permission denied" rather than "Permission
    // denied".
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return util::Errorf("fork/exec " + path + ": " + why);
  }
  return PipedChild{pid, in[1], out[0], err[0]};
}

std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? "" : "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    // SIGKILL is spelled "killed"; other signals use strsignal's text, or the number when
    // strsignal returns null.
    const char* name = sig == SIGKILL ? "killed" : ::strsignal(sig);
    return std::string("signal: ") + (name ? name : std::to_string(sig).c_str());
  }
  return "wait status " + std::to_string(status);
}

std::string KillAndWait(int pid) {
  // Zero or a negative pid is refused, because kill would then signal a whole process group or
  // every process.
  if (pid <= 0) return "no process";
  ::kill(pid, SIGKILL);
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return DescribeWaitStatus(status);
    // An interrupted wait is retried; any other failure, such as a child already reaped, is
    // reported as a wait error.
    if (r < 0 && errno == EINTR) continue;
    return std::string("wait: ") + std::strerror(errno);
  }
}

}  // namespace tidelink::platform
