// The working-directory guard for new threads: a phone may point the agent only at a project
// folder inside the workspace roots, never at the home folder itself or a credentials folder.
// Paths use "/" and are compared in their canonical form (links followed).
#pragma once
#include <string>
#include <vector>

#include "util/result.h"

namespace tidelink::bridge {

// Folders below home that are never admitted (compared without regard to letter case).
extern const char* const kProtectedDirs[10];

// The canonical directory to start a thread in ("" for none: the app-server's default), or the
// reason it is refused: "path contains NUL", "must be an absolute path", "does not exist",
// "not a directory", "must be a project subdirectory, not the home root",
// "is a protected directory", "outside the allowed workspace root(s)".
util::Result<std::string> ValidateCwd(const std::string& cwd);

// The roots from TIDELINK_WORKSPACE_ROOTS (read now; ";"-separated, double quotes group), each in
// canonical form, unresolvable entries dropped; when none remain, the home folder.
std::vector<std::string> WorkspaceRoots();

// Splits a root list: ";" separates, a double-quoted stretch may hold ";", empty entries are skipped.
std::vector<std::string> SplitRootList(const std::string& list);

// Whether two paths name the same folder: equal texts, the same file-system object, or texts equal
// without regard to letter case.
bool SameDir(const std::string& a, const std::string& b);
// Whether path is dir or below it, ignoring letter case.
bool DirIsOrUnder(const std::string& path, const std::string& dir);

// Lexical clean-up of a slash path: "." removed, ".." resolved, repeated "/" collapsed.
std::string CleanPath(const std::string& path);
// The canonical form (every link followed); an error when the path does not exist.
util::Result<std::string> Canonical(const std::string& path);
// $HOME in canonical form (as given when it cannot be resolved); "" when unknown.
std::string HomeDir();

}  // namespace tidelink::bridge
