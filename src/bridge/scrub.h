// Scrubbing inline images out of notification payloads before they go to phones.
#pragma once
#include <string>
#include <string_view>

namespace tidelink::bridge {

inline constexpr std::size_t kScrubThreshold = 4095;
inline constexpr std::string_view kStrippedImage = "data:image/jpeg;base64,_stripped_";

// Replaces every Base64 image data URL (data:image/<type>;base64,<base64 text>, the type made of
// letters, digits and . + -, the text running to the first byte outside the Base64 alphabet) by
// kStrippedImage. Payloads of at most 4,095 bytes, and those without "data:image/", are left
// alone. Returns false when nothing changed (out untouched), true with the result in out.
bool StripImageData(std::string_view payload, std::string& out);

// The "id" member of the "turn" object of a JSON document; "" when there is none.
std::string TurnIDOf(std::string_view doc);

}  // namespace tidelink::bridge
