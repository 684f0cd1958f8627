/*
 * Returns paths fixed by build-time macros. SharedDir and CodexBin can be moved at run time by a
 * non-empty environment variable.
 */
#include "support/paths.h"

#include <cstdlib>

namespace tidelink::testing {

namespace {
std::string FromEnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // Unset and empty both fall back, so setting TIDELINK_CODEX_BIN to an empty value keeps the
  // built-in path.
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string(fallback);
}
}  // namespace

std::string TideportBin() { return TIDELINK_TIDEPORT_BIN; }
std::string FixtureBin(const std::string& name) { return std::string(TIDELINK_FIXTURE_DIR) + "/" + name; }
std::string SourceDir() { return TIDELINK_SOURCE_DIR; }
std::string BuildDir() { return TIDELINK_BUILD_DIR; }
std::string SharedDir() { return FromEnvOr("TIDELINK_SHARED_DIR", TIDELINK_SHARED_DIR); }
std::string CodexBin() { return FromEnvOr("TIDELINK_CODEX_BIN", TIDELINK_CODEX_BIN); }

}  // namespace tidelink::testing
