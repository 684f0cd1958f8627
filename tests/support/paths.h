// Where the programs and folders the tests use live, fixed at build time.
#pragma once
#include <string>

namespace tidelink::testing {

std::string TideportBin();                    // the tideport binary under test
std::string FixtureBin(const std::string& name);  // a program from tests/fixtures
std::string SourceDir();
std::string BuildDir();
std::string SharedDir();  // the shared folder holding codex-e2e
std::string CodexBin();   // the real codex binary installed by scripts/setup

}  // namespace tidelink::testing
