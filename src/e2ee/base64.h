// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding), the form every byte string
// of the encryption protocol travels in. Table-driven and several times faster than libsodium's
// constant-time codec: use it for public bytes only (nonces, ciphertexts, public keys). Secrets
// (PSKs, secret keys) go through KeyFromBase64 / KeyToBase64 in e2ee/key.h, which do not branch
// or index tables on secret data.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tidelink::e2ee {

// Appends the padded standard Base64 text of bytes to out.
void AppendBase64(std::string& out, std::string_view bytes);
std::string Base64Encode(std::string_view bytes);

// Length of the padded Base64 text for n bytes.
constexpr std::size_t Base64EncodedLen(std::size_t n) { return (n + 2) / 3 * 4; }

// Decodes standard Base64 as a lenient RFC 4648 reader does for this alphabet: carriage returns
// and line feeds anywhere are skipped; the rest must be whole groups of four characters, the last
// one padded with "=" or "==" when the data does not fill it; unused bits of the last group are
// not checked. Anything else (URL-safe "-" or "_", a missing or misplaced "=", data after the
// padding) is an error: returns false and leaves out unspecified. On success out holds the bytes.
bool Base64Decode(std::string_view text, std::string& out);

}  // namespace tidelink::e2ee
