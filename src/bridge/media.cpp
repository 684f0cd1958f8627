/*
 * Decides which local files may be served: it builds the allowed directories from the environment,
 * creates a private cache directory under the temporary directory, and checks a requested path.
 * ResolveMedia runs the checks in a fixed order: make the path absolute and clean, test the
 * extension, resolve links with Canonical, test the extension again, require a regular file,
 * require a location under a root through PathAllowed, and finally test the first bytes.
 * MediaRoots resolves most roots once, while pending ones are resolved again by PathAllowed on
 * every call. MediaCacheDir's result is meant to be passed to MediaRoots, so that staged images
 * can be served.
 */
#include "bridge/media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "bridge/workspace.h"

namespace tidelink::bridge {

namespace {

std::string TempDirectory() {
  // An empty TMPDIR counts as unset, so "/tmp" is used.
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? std::string(t) : std::string("/tmp");
}

std::string Join(const std::string& dir, const std::string& name) {
  // An empty dir gives the bare name; a trailing slash is not doubled, so Join("/tmp/", "x") and
  // Join("/tmp", "x") both give "/tmp/x".
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// mkdir -p with mode 0700 for every directory it creates.
bool MakeDirs(const std::string& path) {
  struct stat st {};
  // stat follows links, so an existing link to a directory is accepted as it is, and an existing
  // non-directory fails the whole call.
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  auto slash = path.find_last_of('/');
  // Parents are created first; slash > 0 stops the recursion at the root, so "/a/b" recurses into
  // "/a" and then stops.
  if (slash != std::string::npos && slash > 0 && !MakeDirs(path.substr(0, slash))) return false;
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  // EEXIST covers a directory created by someone else between the stat and the mkdir; it still has
  // to be a directory.
  return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void AddResolved(std::vector<MediaRoot>& roots, const std::string& path) {
  if (auto c = Canonical(path)) roots.push_back({c.value(), false});
}

// Codex's own folders: kept even when they are not there yet.
void AddCodexFolder(std::vector<MediaRoot>& roots, const std::string& path) {
  if (auto c = Canonical(path)) {
    roots.push_back({c.value(), false});
  } else {
    // An unresolved folder is kept in cleaned form as a pending root, so PathAllowed can admit it
    // once it exists.
    roots.push_back({CleanPath(path), true});
  }
}

bool Under(const std::string& p, const std::string& root) {
  if (p == root) return true;
  if (root.empty()) return false;
  if (root.back() == '/') return p.starts_with(root);
  // The byte after the root must be '/': root "/a" admits "/a" and "/a/b" but not "/ab". A root
  // ending in '/', such as "/", admits any path with that prefix.
  return p.size() > root.size() && p[root.size()] == '/' && p.starts_with(root);
}

std::string_view Extension(std::string_view path) {
  auto slash = path.find_last_of('/');
  auto dot = path.find_last_of('.');
  // A dot before the last slash belongs to a directory, so "/x.d/file" has no extension; otherwise
  // the result keeps the dot and its case, e.g. ".PNG".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot);
}

bool Begins(std::string_view s, std::size_t at, std::string_view with) {
  return s.size() >= at + with.size() && s.substr(at, with.size()) == with;
}

}  // namespace

std::string MediaCacheDir() {
  std::string dir = Join(TempDirectory(), "tidelink-mediacache");
  if (!MakeDirs(dir)) return "";
  // The temporary directory is shared: a cache folder that someone else owns, or that others may
  // write into, could be used to plant links where images are written; it is not used.
  struct stat st {};
  // lstat refuses a link at the cache name. The directory must be owned by the effective user, and
  // mode & 022 rejects write access for group or others, which an existing directory may have even
  // though MakeDirs creates 0700.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 022) != 0) {
    return "";
  }
  auto c = Canonical(dir);
  return c ? c.value() : dir;
}

std::vector<MediaRoot> MediaRoots(const std::string& cache_dir) {
  std::vector<MediaRoot> roots;
  for (auto& r : WorkspaceRoots()) roots.push_back({std::move(r), false});
  if (const char* env = std::getenv("TIDELINK_MEDIA_ROOTS"); env != nullptr) {
    for (const auto& entry : SplitRootList(env)) AddResolved(roots, entry);
  }
  std::string home = HomeDir();
  if (!home.empty()) {
    AddCodexFolder(roots, Join(home, ".codex/generated_images"));
    AddCodexFolder(roots, Join(home, ".codex/computer-use"));
  }
  if (const char* ch = std::getenv("CODEX_HOME"); ch != nullptr && *ch != '\0') {
    AddCodexFolder(roots, Join(ch, "generated_images"));
    AddCodexFolder(roots, Join(ch, "computer-use"));
  }
  AddResolved(roots, Join(TempDirectory(), "tidelink-attachments"));
  // cache_dir is taken as given; MediaCacheDir already returns it in canonical form when it can.
  if (!cache_dir.empty()) roots.push_back({cache_dir, false});
  return roots;
}

bool PathAllowed(const std::string& p, const std::vector<MediaRoot>& roots) {
  for (const auto& r : roots) {
    if (!r.pending) {
      if (Under(p, r.path)) return true;
      continue;
    }
    auto c = Canonical(r.path);
    if (c && Under(p, c.value())) return true;
  }
  return false;
}

bool HasMediaExt(std::string_view path) {
  static constexpr std::string_view kExts[] = {".png",  ".jpg",  ".jpeg", ".gif", ".webp", ".bmp",
                                               ".heic", ".heif", ".mp4",  ".mov", ".webm", ".m4v"};
  std::string ext(Extension(path));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (auto e : kExts)
    if (ext == e) return true;
  return false;
}

bool LooksLikeMedia(std::string_view h) {
  if (Begins(h, 0, "\x89PNG\r\n\x1a\n")) return true;                               // PNG
  if (Begins(h, 0, "\xff\xd8\xff")) return true;                                    // JPEG
  if (Begins(h, 0, "GIF87a") || Begins(h, 0, "GIF89a")) return true;                // GIF
  if (h.size() >= 12 && Begins(h, 0, "RIFF") && Begins(h, 8, "WEBP")) return true;  // WebP
  if (Begins(h, 0, "BM")) return true;                                              // BMP
  if (h.size() >= 8 && Begins(h, 4, "ftyp")) return true;                           // ISO media
  if (Begins(h, 0, std::string_view("\x1a\x45\xdf\xa3", 4))) return true;           // WebM/Matroska
  return false;
}

bool FileLooksLikeMedia(const std::string& path) {
  // O_NONBLOCK keeps open from waiting when the path is a FIFO.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char buf[16];
  std::size_t n = 0;
  // Reads until 16 bytes, end of file or an error; EINTR is retried, and a shorter file is judged
  // on the bytes it has.
  while (n < sizeof buf) {
    ssize_t r = ::read(fd, buf + n, sizeof buf - n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += static_cast<std::size_t>(r);
  }
  ::close(fd);
  return LooksLikeMedia(std::string_view(buf, n));
}

MediaResolution ResolveMedia(std::string_view requested, const std::vector<MediaRoot>& roots) {
  // A NUL would cut the path short once it is passed through c_str, so it is rejected up front.
  if (requested.empty() || requested.find('\0') != std::string_view::npos) return {"", 400};
  std::string abs(requested);
  if (abs.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return {"", 400};
    abs = Join(cwd, abs);
  }
  abs = CleanPath(abs);
  if (abs.empty() || abs.front() != '/') return {"", 400};
  if (!HasMediaExt(abs)) return {"", 403};
  auto resolved = Canonical(abs);
  if (!resolved) return {"", 404};
  const std::string& real = resolved.value();
  // Checked again after resolution, since a link named "x.png" may lead to a file with any other
  // name.
  if (!HasMediaExt(real)) return {"", 403};
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {"", 404};
  if (!PathAllowed(real, roots)) return {"", 403};
  if (!FileLooksLikeMedia(real)) return {"", 403};
  return {real, 200};
}

}  // namespace tidelink::bridge
