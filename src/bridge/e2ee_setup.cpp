// The encryption state directory: the enrollment key pair, the device registry and the pending
// pairings.
#include <boost/json.hpp>

#include "bridge/server.h"
#include "e2ee/pairing.h"
#include "platform/files.h"
#include "util/json_raw.h"

namespace tidelink::bridge {

namespace json = boost::json;
using util::Result;

namespace {

struct EnrollKeys {
  std::string pub_text;
  e2ee::Key sec;
};

// Generates a new key pair and writes it to path through the private atomic writer. The base64
// secret and the whole file text are wiped once the write returns, whatever its outcome.
Result<EnrollKeys> GenEnroll(const std::string& path) {
  auto pair = e2ee::NewBoxKeyPair();
  EnrollKeys keys;
  keys.pub_text = e2ee::KeyToBase64(*e2ee::Key::FromBytes(std::string_view(
      reinterpret_cast<const char*>(pair.pub.data()), pair.pub.size())));
  keys.sec = pair.sec;
  std::string sec_text = e2ee::KeyToBase64(keys.sec);
  // Two-space indentation, no trailing newline.
  std::string file = "{\n  \"pub\": \"" + keys.pub_text + "\",\n  \"sec\": \"" + sec_text + "\"\n}";
  e2ee::Wipe(sec_text);
  auto written = platform::WriteFileAtomicPrivate(path, file);
  e2ee::Wipe(file);
  if (!written) return written.error();
  return keys;
}

// Loads enroll.json, creating it on first use. A damaged file is never replaced.
Result<EnrollKeys> LoadOrGenEnroll(const std::string& path) {
  // A missing file leads to generation, but a read error is returned as it is, so the key is not
  // regenerated. A top-level null parses with empty pub and sec, and is then reported as
  // malformed. The file text is wiped before any error return.
  auto data = platform::ReadFileIfExists(path);
  if (!data) return data.error();
  if (!data.value()) return GenEnroll(path);
  std::string& text = **data;
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  std::string pub, sec;
  if (!ec && v.is_object()) {
    for (const auto& m : v.as_object()) {
      std::string* field = util::KeyEquals(m.key(), "pub")   ? &pub
                           : util::KeyEquals(m.key(), "sec") ? &sec
                                                             : nullptr;
      if (field == nullptr || m.value().is_null()) continue;
      if (!m.value().is_string()) {
        ec = json::make_error_code(json::error::not_string);
        break;
      }
      *field = std::string(m.value().as_string());
    }
  } else if (!ec && !v.is_null()) {
    ec = json::make_error_code(json::error::not_object);
  }
  e2ee::Wipe(text);
  if (ec) return util::Errorf("e2ee enroll key " + path + " corrupt (refusing to overwrite): " + ec.message());
  auto pub_key = e2ee::DecodePublicKey(pub);
  auto sec_key = e2ee::KeyFromBase64(sec);
  e2ee::Wipe(sec);
  if (!pub_key || !sec_key) return util::Errorf("e2ee enroll key " + path + " malformed (refusing to overwrite)");
  // The public key is returned as the stored text, not re-encoded.
  return EnrollKeys{pub, sec_key.value()};
}

}  // namespace

// Fails before changing any member if the directory, the enrollment key or the device store cannot
// be set up. devices_ is assigned last, because its presence is what makes RouteInbound require
// encryption, and pending_ and enroll_sec_ must already be set for pairing.
Result<std::string> Server::EnableE2EEFromDir(const std::string& dir) {
  if (auto made = platform::MkdirAllPrivate(dir); !made) return made.error();
  auto keys = LoadOrGenEnroll(platform::JoinPath(dir, "enroll.json"));
  if (!keys) return keys.error();
  auto store = devstore::Store::Open(platform::JoinPath(dir, devstore::kDevicesFile));
  if (!store) return store.error();
  pending_.emplace(platform::JoinPath(dir, devstore::kPendingFile));
  enroll_sec_ = keys->sec;
  devices_ = store.value();
  return keys->pub_text;
}

}  // namespace tidelink::bridge
