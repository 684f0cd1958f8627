/*
 * Decides which directory a phone may start a thread in. ValidateCwd makes the path absolute
 * against the process working directory and cleans it lexically. It then resolves it with realpath
 * and requires a directory. It refuses the home folder and any protected folder under it,
 * comparing case-insensitively. Last, it admits the path only if it lies byte-wise under one of
 * the canonical roots from WorkspaceRoots. HOME and TIDELINK_WORKSPACE_ROOTS are read again on
 * every call.
 */
#include "bridge/workspace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "util/strings.h"

namespace tidelink::bridge {

// Each entry is joined to the home folder before comparison. The count of 10 must match the
// declaration in workspace.h.
const char* const kProtectedDirs[10] = {".ssh",   ".aws",   ".gnupg",  ".codex",  ".config",
                                        ".kube",  ".docker", ".gemini", ".claude", "Library/Keychains"};

namespace {

// Only ASCII A–Z are lowered, so other bytes compare as they are.
std::string Lower(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  // This avoids a doubled slash when dir already ends in '/'. An empty dir returns name unchanged.
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Whether dir equals root or lies below it, byte for byte.
bool UnderRoot(const std::string& dir, const std::string& root) {
  if (dir == root) return true;
  // The trailing slash keeps "/srv/ab" from counting as under "/srv/a". A root of "/" gives the
  // prefix "/", which admits every absolute path.
  std::string prefix = root.ends_with('/') ? root : root + "/";
  return dir.starts_with(prefix);
}

}  // namespace

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string> parts;
  for (std::string_view part : util::Split(path, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes only a real name. In a relative path an unmatched ".." is kept, so "../x/.."
      // gives "..". In a rooted path it is dropped, so "/a/../.." gives "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.emplace_back("..");
      }
      continue;
    }
    parts.emplace_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "/";
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

util::Result<std::string> Canonical(const std::string& path) {
  char buf[PATH_MAX];
  // realpath follows every link and fails for a missing path. The error text is strerror(errno),
  // for example "No such file or directory".
  if (::realpath(path.c_str(), buf) == nullptr) return util::Errorf(std::strerror(errno));
  return std::string(buf);
}

std::string HomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  auto c = Canonical(home);
  return c ? c.value() : std::string(home);
}

std::vector<std::string> SplitRootList(const std::string& list) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  // Quotes toggle grouping and are themselves dropped: "/a;b";/c;; gives "/a;b" and "/c".
  for (char c : list) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::vector<std::string> WorkspaceRoots() {
  std::vector<std::string> roots;
  const char* env = std::getenv("TIDELINK_WORKSPACE_ROOTS");
  if (env != nullptr && *env != '\0') {
    for (const auto& entry : SplitRootList(env)) {
      // Entries realpath cannot resolve are dropped without an error. If none remain, the home
      // folder is the only root.
      if (auto c = Canonical(entry)) roots.push_back(c.value());
    }
    if (!roots.empty()) return roots;
  }
  std::string home = HomeDir();
  if (!home.empty()) roots.push_back(home);
  return roots;
}

bool SameDir(const std::string& a, const std::string& b) {
  if (a == b) return true;
  // When both stats succeed, the same device and inode count as the same directory whatever the
  // spelling. If either stat fails, the comparison falls back to case-insensitive text.
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  return Lower(a) == Lower(b);
}

bool DirIsOrUnder(const std::string& path, const std::string& dir) {
  if (SameDir(path, dir)) return true;
  std::string d = Lower(dir);
  if (!d.ends_with('/')) d += "/";
  return Lower(path).starts_with(d);
}

util::Result<std::string> ValidateCwd(const std::string& cwd) {
  // A blank or whitespace-only cwd means none was given, and "" is returned before any other
  // check.
  if (util::TrimSpace(cwd).empty()) return std::string();
  // Any NUL is refused because c_str() would cut the path at it and realpath would then resolve a
  // shorter path.
  if (cwd.find('\0') != std::string::npos) return util::Errorf("path contains NUL");
  std::string abs = cwd;
  if (abs.front() != '/') {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return util::Errorf("must be an absolute path");
    abs = Join(buf, abs);
  }
  abs = CleanPath(abs);
  if (abs.empty() || abs.front() != '/') return util::Errorf("must be an absolute path");
  auto canonical = Canonical(abs);
  if (!canonical) return util::Errorf("does not exist");
  const std::string& dir = canonical.value();
  struct stat st {};
  // S_ISDIR rejects existing files. realpath has already succeeded, so a stat failure here means
  // the path changed in between.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return util::Errorf("not a directory");
  std::string home = HomeDir();
  if (!home.empty()) {
    // With home /h, a directory such as /h/.SSH/keys or /h/.Config is refused, because
    // DirIsOrUnder ignores case.
    if (SameDir(dir, home)) return util::Errorf("must be a project subdirectory, not the home root");
    for (const char* p : kProtectedDirs)
      if (DirIsOrUnder(dir, Join(home, p))) return util::Errorf("is a protected directory");
  }
  // The canonical directory is returned for the first root that contains it.
  for (const auto& root : WorkspaceRoots())
    if (UnderRoot(dir, root)) return dir;
  return util::Errorf("outside the allowed workspace root(s)");
}

}  // namespace tidelink::bridge
