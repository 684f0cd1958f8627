// Quoting of text for log lines, byte for byte as Go's %q verb does it.
#pragma once
#include <string>
#include <string_view>

namespace tidelink::util {

// Returns s in double quotes with special characters escaped: \a \b \f \n \r \t \v \\ \";
// other control bytes and bytes that are not valid UTF-8 as \xNN; printable runes unchanged;
// non-printable runes as \uNNNN or \UNNNNNNNN (lower-case hex). Matches strconv.Quote.
std::string GoQuote(std::string_view s);

// Whether GoQuote leaves r unescaped, as Go's strconv.IsPrint: letters, marks, numbers,
// punctuation, symbols and the ASCII space (Unicode 15.0). Controls, format characters,
// surrogates, private use, unassigned code points and every other space are not printable.
bool IsPrint(char32_t r);

}  // namespace tidelink::util
