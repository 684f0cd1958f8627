// Moving large inline images out of thread documents and notifications into the media cache, so
// that a phone gets a short file path (served by /file) instead of hundreds of kilobytes of Base64.
#pragma once
#include <string>
#include <string_view>

namespace tidelink::bridge {

// Inline images at most this long stay where they are.
inline constexpr std::size_t kStageThreshold = 16384;

// ".png", ".jpg", ".gif" or ".webp" when the decoded bytes begin like such an image; "" otherwise
// (BMP, video, HEIC and damaged data are not staged).
std::string SniffImageExt(std::string_view data);

// Writes the image whose standard Base64 text (padding required; line feeds, carriage returns,
// tabs and spaces ignored) is b64 into dir as "<first 8 bytes of its SHA-256 in hex><ext>", mode
// 0600, through a temporary file and a rename. A file of that name and size already there is
// taken as the same image and not rewritten. Returns the file's path, or "" when the text does not
// decode, is not a recognised image, or the file cannot be written.
std::string StageB64(std::string_view b64, const std::string& dir);

// Rewrites a thread document (a JSON object) so that, at any depth,
//   - an object with "type":"imageGeneration" whose "result" is a string over kStageThreshold
//     bytes gets "result":"" and "resultPath": the staged file;
//   - an "image_url" or "imageUrl" member holding a "data:image/..." URL over kStageThreshold
//     bytes is replaced by the staged file's path (the text after the first comma is staged).
// Images that cannot be staged stay as they are. The document is parsed only when a byte scan
// finds one of "imageGeneration", "image_url", "imageUrl" in it. Returns true with the new text
// in out when something was staged; false (out untouched) when dir is empty, nothing was staged,
// or the document is not a JSON object, so the caller sends its own bytes unchanged.
bool StripInlineMedia(std::string_view doc, const std::string& dir, std::string& out);

// The same for app-server notification params, for "imageGeneration" items only (Codex sends a
// generated image as raw Base64 in "result", without a data: prefix): params of at most 4,095
// bytes, or without "imageGeneration", are left alone without being parsed.
bool StageNotificationImages(std::string_view params, const std::string& dir, std::string& out);

}  // namespace tidelink::bridge
