// Which files may leave the machine: the media roots, the media cache directory, and the check of
// a requested path (extension, canonical location under a root, first bytes). Paths use "/" and
// are compared in their canonical form (every link followed).
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tidelink::bridge {

// One allowed directory.
struct MediaRoot {
  // The canonical directory; for a pending root, the absolute path as configured.
  std::string path;
  // Codex creates its own image folders only when it first needs them: such a root, missing when
  // the server started, is resolved again on every check and admits nothing until it exists.
  bool pending = false;
};

// The media cache directory: "<temporary directory>/tidelink-mediacache" ($TMPDIR, else /tmp),
// created with its missing parents 0700, in canonical form (as joined when that fails); "" when
// it cannot be created.
std::string MediaCacheDir();

// The media roots, computed from the environment now, in this order (duplicates kept):
//   1. WorkspaceRoots() (TIDELINK_WORKSPACE_ROOTS, else the home directory);
//   2. each entry of TIDELINK_MEDIA_ROOTS (";"-separated, double quotes group), resolved;
//   3. Codex's "generated_images" and "computer-use" folders under ~/.codex and, when CODEX_HOME
//      is set, under $CODEX_HOME: resolved when they exist, else kept as pending roots;
//   4. "<temporary directory>/tidelink-attachments", when it exists;
//   5. cache_dir when not empty, as given.
// Entries of 1, 2 and 4 that do not resolve are dropped.
std::vector<MediaRoot> MediaRoots(const std::string& cache_dir);

// Whether the canonical path p is a root or lies below one (byte-exact comparison). Pending roots
// are resolved now and skipped while they do not exist.
bool PathAllowed(const std::string& p, const std::vector<MediaRoot>& roots);

// Whether the extension of path (from the last '.' after the last '/', lower-cased) is one of
// .png .jpg .jpeg .gif .webp .bmp .heic .heif .mp4 .mov .webm .m4v.
bool HasMediaExt(std::string_view path);

// Whether the first bytes of a file match a known image or video signature (PNG, JPEG, GIF, WebP,
// BMP, ISO media "ftyp", WebM/Matroska). A signature is tested only when head is long enough.
bool LooksLikeMedia(std::string_view head);
// LooksLikeMedia of the first (up to) 16 bytes of the file; false when it cannot be opened.
bool FileLooksLikeMedia(const std::string& path);

// The outcome of checking a requested path: status 200 with the canonical path to serve, or
// 400 (empty, holds NUL, cannot be made absolute), 403 (extension before or after resolution not
// a media one, under no root, content not media) or 404 (does not resolve, not a regular file)
// with an empty path.
struct MediaResolution {
  std::string path;
  int status = 0;
};

// Checks a requested path. A relative path is taken relative to the current directory; the
// extension is tested before existence, so a missing a.txt is 403 and a missing a.png 404.
MediaResolution ResolveMedia(std::string_view requested, const std::vector<MediaRoot>& roots);

}  // namespace tidelink::bridge
