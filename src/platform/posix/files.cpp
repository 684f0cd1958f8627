/*
 * Implements the POSIX side of the private state files with raw system calls: path helpers, a
 * recursive private mkdir, whole-file reads, atomic and exclusive writes, modification times and
 * flock-based locks. Both writers share WriteAllAndSync, which loops over partial writes and then
 * fsyncs. Afterwards they sync the parent directory so that the new directory entry is durable
 * too. Every error is built by SysError as "op path: reason" from a saved errno. A FileLock owns a
 * single descriptor, and its lock lasts exactly as long as that descriptor stays open.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tidelink::platform {

namespace {

util::Error SysError(std::string_view op, const std::string& path, int err) {
  return util::Error{std::string(op) + " " + path + ": " + std::strerror(err)};
}

// write may accept fewer bytes than asked or be interrupted, so the loop advances by n and retries
// on EINTR until all of data is written.
util::Result<void> WriteAllAndSync(int fd, const std::string& path, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return SysError("sync", path, errno);
  return {};
}

void SyncDir(const std::string& dir) {
  // A read-only directory descriptor is enough for fsync, which makes a preceding rename or create
  // durable.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: some file systems refuse fsync on directories
  ::close(fd);
}

}  // namespace

util::Result<std::string> UserHomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return util::Error{"$HOME is not defined"};
  return std::string(home);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // A trailing slash is not doubled: "/a/" and "/a" joined with "b" both give "/a/b"; an empty dir
  // gives just name.
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string DirName(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // A path directly under the root keeps "/" as its directory: DirName("/etc") is "/", not "".
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

util::Result<void> MkdirAllPrivate(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return util::Error{"mkdir " + dir + ": not a directory"};
  }
  const std::string parent = DirName(dir);
  // Recursion stops at "." and "/", which always exist, and when DirName makes no progress.
  if (parent != dir && parent != "." && parent != "/") {
    if (auto r = MkdirAllPrivate(parent); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    // Created meanwhile by someone else: fine if it is a folder.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", dir, err);
  }
  return {};
}

util::Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is success with no value, distinct from an empty file, which yields an empty
    // string.
    if (errno == ENOENT) return std::optional<std::string>();
    return SysError("open", path, errno);
  }
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return SysError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

util::Result<void> WriteFileAtomicPrivate(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  // O_NOFOLLOW makes open fail when the .tmp name is a symbolic link, and O_TRUNC discards
  // leftover content.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("open", tmp, errno);
  // A temporary file left by an earlier run may carry wider permissions.
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return SysError("chmod", tmp, err);
  }
  auto w = WriteAllAndSync(fd, tmp, data);
  // A close failure is reported only when the write succeeded, so the first error wins; a write
  // error is returned on the next line.
  if (::close(fd) != 0 && w) return SysError("close", tmp, errno);
  if (!w) return w;
  // rename replaces path in one step, so readers see either the old file or the new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return util::Error{"rename " + tmp + " " + path + ": " + std::strerror(errno)};
  }
  SyncDir(DirName(path));
  return {};
}

util::Result<void> WriteFileExclusivePrivate(const std::string& path, std::string_view data) {
  // O_EXCL makes creation fail with EEXIST whenever the name exists, even as a dangling link, so
  // two concurrent writers cannot both succeed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("open", path, errno);
  auto w = WriteAllAndSync(fd, path, data);
  if (::close(fd) != 0 && w) return SysError("close", path, errno);
  if (w) SyncDir(DirName(path));
  return w;
}

std::optional<std::int64_t> ModTimeNanos(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Seconds are scaled and the sub-second part added: 2 s and 5 ns give 2000000005.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

util::Result<FileLock> FileLock::Acquire(const std::string& lock_path) {
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("open", lock_path, errno);
  // Blocks until no other open file description holds the lock; a signal interrupting the wait
  // only restarts it.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return SysError("lock", lock_path, err);
  }
  return FileLock(fd);
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    // Assigning over a held lock closes the old descriptor first, which releases that lock.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the flock
}

}  // namespace tidelink::platform
