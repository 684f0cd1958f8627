// Random identifiers and token fingerprints.
#pragma once
#include <string>
#include <string_view>

namespace tidelink::util {

// 16 bytes from the system's cryptographic random source as 32 lower-case hexadecimal characters.
// Used for connection ids, approval ids, key ids and the development token.
std::string NewToken();

// "sha256:" and the first 4 bytes of the token's SHA-256 digest as 8 lower-case hex characters:
// how a token is shown wherever it would otherwise be printed.
std::string TokenFingerprint(std::string_view token);

// The raw 32-byte SHA-256 digest of data.
std::string Sha256(std::string_view data);

}  // namespace tidelink::util
