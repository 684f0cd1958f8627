// Private state files: the operating-system side of the files the bridge and the tray share
// (devices, pending pairings, enrollment key). On POSIX: directories 0700, files 0600, writes
// through a temporary file, fsync and rename, advisory locks with flock. Error texts read like
// "open /x/devices.json.tmp: permission denied".
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tidelink::platform {

// The user's home directory ($HOME); the error "$HOME is not defined" when unset or empty.
util::Result<std::string> UserHomeDir();

// dir joined with name by one "/" (name is a plain file or folder name).
std::string JoinPath(std::string_view dir, std::string_view name);
// The directory part of a path ("." when it has none).
std::string DirName(std::string_view path);

// Creates dir and missing parents with permissions 0700 (existing folders keep theirs). An
// existing non-folder on the way is an error ("mkdir /x/f: not a directory").
util::Result<void> MkdirAllPrivate(const std::string& dir);

// The whole file, or nothing when it does not exist; other failures are errors.
util::Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);

// Replaces the file at path with data so that readers see the old or the new content, never a
// mix: writes path + ".tmp" (created or truncated, permissions forced to 0600, not through a
// link), flushes it to disk, renames it over path and flushes the directory. The directory must
// exist. A failed rename leaves the temporary file behind.
util::Result<void> WriteFileAtomicPrivate(const std::string& path, std::string_view data);

// Creates path only if it does not exist, with permissions 0600 (exclusive create, not through a
// link), writes data and flushes it. "open <path>: file exists" when it exists.
util::Result<void> WriteFileExclusivePrivate(const std::string& path, std::string_view data);

// A file's modification time in nanoseconds since the epoch; nothing when it cannot be stat'ed.
std::optional<std::int64_t> ModTimeNanos(const std::string& path);

// An exclusive advisory lock on a lock file, held until destruction. It orders read-modify-write
// cycles of a shared file between processes (and between lock objects of one process). The
// lock file is created 0600 and never removed.
class FileLock {
 public:
  // Blocks until the lock is held.
  static util::Result<FileLock> Acquire(const std::string& lock_path);

  FileLock() = default;
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tidelink::platform
