// Encrypted connections: the pairing handshake, binding a connection to a paired device, and
// opening its envelopes. With encryption on, nothing is accepted in plain text and nothing is
// sent before the connection is bound.
#include <boost/asio/co_spawn.hpp>
#include <boost/json.hpp>

#include "bridge/frames.h"
#include "bridge/server.h"
#include "e2ee/base64.h"
#include "e2ee/codec.h"
#include "e2ee/kdf.h"
#include "e2ee/pairing.h"
#include "util/json_raw.h"
#include "util/log.h"
#include "util/quote.h"
#include "util/rfc3339.h"
#include "util/token.h"

namespace tidelink::bridge {

namespace asio = boost::asio;
namespace json = boost::json;
using util::Result;

namespace {

// Every refusal in this file returns this same text. The specific cause appears only in the audit
// lines.
constexpr const char* kRejected = "bridge: e2ee frame rejected";

// "pair_init", "envelope" or "other", from the members "type" and "k" of a JSON object.
std::string FirstFrameKind(std::string_view frame) {
  // An unparsable frame or a non-object is "other", and members that are not strings are ignored.
  // When a key repeats, the last string value wins.
  boost::system::error_code ec;
  json::value v = json::parse(frame, ec);
  if (ec || !v.is_object()) return "other";
  std::string type, k;
  for (const auto& m : v.as_object()) {
    if (!m.value().is_string()) continue;
    if (util::KeyEquals(m.key(), "type")) type = std::string(m.value().as_string());
    if (util::KeyEquals(m.key(), "k")) k = std::string(m.value().as_string());
  }
  // type is tested first, so {"type":"pair_init","k":"x"} counts as pair_init. {"k":""} is
  // "other", because the k member must be non-empty.
  if (type == "pair_init") return "pair_init";
  if (!k.empty()) return "envelope";
  return "other";
}

struct PairInit {
  std::string type, pairing_id, device_pub, name;
};

// Decodes a pair_init frame as a lenient record decoder does: keys matched whatever their case,
// null leaves a field empty, a non-text member makes the frame undecodable.
std::optional<PairInit> DecodePairInit(std::string_view frame) {
  // Members with unknown keys are skipped before the type check, so only the four known fields can
  // make the frame undecodable.
  boost::system::error_code ec;
  json::value v = json::parse(frame, ec);
  if (ec) return std::nullopt;
  PairInit p;
  // A literal top-level null decodes to a record with every field empty. HandlePairInit then
  // receives empty strings instead of a decode failure.
  if (v.is_null()) return p;
  if (!v.is_object()) return std::nullopt;
  for (const auto& m : v.as_object()) {
    std::string* field = util::KeyEquals(m.key(), "type")        ? &p.type
                         : util::KeyEquals(m.key(), "pairingId") ? &p.pairing_id
                         : util::KeyEquals(m.key(), "devicePub") ? &p.device_pub
                         : util::KeyEquals(m.key(), "name")      ? &p.name
                                                                 : nullptr;
    if (field == nullptr || m.value().is_null()) continue;
    if (!m.value().is_string()) return std::nullopt;
    *field = std::string(m.value().as_string());
  }
  return p;
}

// TypedFrame inserts member values raw, so the reason is turned into a JSON string here first.
Frame PairError(const char* reason) {
  return TypedFrame("pair_error", {{"reason", util::JsonQuote(reason)}});
}

}  // namespace

// Returns nullopt when the frame was handled, or the rejection text. With no device registry,
// frames are read in plain text. A bound connection accepts only envelopes. On an unbound
// connection, an envelope binds it, and pair_init runs pairing without binding, so the phone must
// still send an envelope afterwards. Anything else is audited and refused.
asio::awaitable<std::optional<std::string>> Server::RouteInbound(util::ContextPtr ctx, ConnPtr c,
                                                                 std::string frame) {
  // Holding a shared pointer to the server keeps it alive across the co_await in DoPairing.
  auto self = shared_from_this();
  if (!devices_) {
    auto msg = decodeInbound(frame);
    if (!msg) co_return std::string(kRejected);
    Dispatch(ctx, c, std::move(*msg));
    co_return std::nullopt;
  }
  // This check comes before the kind test, so once a connection is bound even a pair_init frame
  // goes through OpenEnvelope and is refused there.
  if (c->binding().bound) {
    auto msg = OpenEnvelope(c, frame);
    if (!msg) co_return std::string(kRejected);
    Dispatch(ctx, c, std::move(msg.value()));
    co_return std::nullopt;
  }
  const std::string kind = FirstFrameKind(frame);
  if (kind == "envelope") {
    auto msg = OpenEnvelope(c, frame);
    if (!msg) co_return std::string(kRejected);
    // The replayed approvals are queued before anything this message produces.
    ResyncTo(c);
    Dispatch(ctx, c, std::move(msg.value()));
    co_return std::nullopt;
  }
  if (kind == "pair_init") {
    auto paired = co_await DoPairing(c, std::move(frame));
    if (!paired) co_return std::string(kRejected);
    co_return std::nullopt;
  }
  util::Audit("e2ee hard-cut first frame conn={}", c->id());
  co_return std::string(kRejected);
}

// Decodes the envelope, binds the connection to the key id the envelope names if it is not yet
// bound, then opens the envelope with the phone-to-bridge key. The expected number is seq_in, so
// the first envelope must carry 0, the next 1, and so on.
Result<Inbound> Server::OpenEnvelope(const ConnPtr& c, std::string_view frame) {
  auto env = e2ee::DecodeEnvelope(frame);
  if (!env) return env.error();
  auto& b = c->binding();
  if (!b.bound) {
    if (auto bound = BindConn(c, env->key_id); !bound) return bound.error();
  }
  auto plain = e2ee::Open(b.p2b, b.key_id, e2ee::kPhoneToBridge, b.seq_in, env.value());
  if (!plain) {
    util::Audit("e2ee open FAILED conn={} keyId={} seq={}: {}", c->id(), b.key_id, b.seq_in,
                plain.error().message);
    return plain.error();
  }
  // The counter advances only after a successful open, and it advances even if the plaintext then
  // fails to decode.
  ++b.seq_in;
  auto msg = decodeInbound(plain.value());
  // The plaintext is wiped as soon as it has been decoded, whether or not decoding succeeded.
  e2ee::Wipe(plain.value());
  if (!msg) return util::Error{kRejected};
  return std::move(*msg);
}

// Looks up the paired device by key id, decodes its stored PSK and derives the two direction keys
// from it and the key id.
Result<void> Server::BindConn(const ConnPtr& c, const std::string& key_id) {
  auto device = devices_->Lookup(key_id);
  if (!device) {
    util::Audit("e2ee unknown keyId={} conn={}", e2ee::CutForLog(key_id), c->id());
    return util::Error{kRejected};
  }
  auto psk = e2ee::KeyFromBase64(device->psk);
  if (!psk) {
    util::Audit("e2ee bad psk for keyId={}", e2ee::CutForLog(key_id));
    return util::Error{kRejected};
  }
  auto keys = e2ee::DeriveKeys(psk.value(), key_id);
  if (!keys) return keys.error();
  auto& b = c->binding();
  b.key_id = key_id;
  b.p2b = keys->p2b;
  b.b2p = keys->b2p;
  // All binding fields are written before Arm, because the writer reads the binding only after it
  // has seen the connection armed.
  b.bound = true;
  c->set_device(device->name);
  c->Arm();
  util::Audit("e2ee armed conn={} keyId={} device={}", c->id(), key_id, util::GoQuote(device->name));
  return {};
}

// The reply is sent even when pairing failed, so the phone receives its pair_error. The result of
// that write is ignored, and only the pairing outcome is returned.
asio::awaitable<Result<void>> Server::DoPairing(ConnPtr c, std::string frame) {
  auto self = shared_from_this();
  auto init = DecodePairInit(frame);
  if (!init) co_return util::Error{kRejected};
  auto [reply, failed] = HandlePairInit(init->pairing_id, init->device_pub, init->name);
  // The reply goes straight to the transport: past the queue, the arming wait and sealing.
  (void)co_await c->write(reply);
  if (failed) co_return util::Error{kRejected};
  co_return Result<void>{};
}

std::pair<Frame, bool> Server::HandlePairInit(const std::string& pairing_id,
                                              const std::string& device_pub,
                                              const std::string& name) {
  // The device's public key is checked before the pending pairing is consumed, so a malformed key
  // leaves the pairing id usable.
  auto pub = e2ee::DecodePublicKey(device_pub);
  if (!pub) return {PairError("bad_request"), true};
  if (auto consumed = pending_->Consume(pairing_id, std::chrono::system_clock::now()); !consumed) {
    util::Audit("pair REJECTED pairingId={}: {}", e2ee::CutForLog(pairing_id), consumed.error().message);
    return {PairError("pairing"), true};
  }
  // A fresh key id and a random PSK are sealed to the device's public key with the enrollment
  // secret. The registry stores the PSK, and its base64 text is wiped on every path that follows.
  const std::string key_id = util::NewToken();
  e2ee::Key psk = e2ee::Key::Random();
  std::string psk_text = e2ee::KeyToBase64(psk);
  auto sealed = e2ee::SealPairing(key_id, psk_text, *pub, *enroll_sec_);
  if (!sealed) {
    e2ee::Wipe(psk_text);
    return {PairError("internal"), true};
  }
  auto added = devices_->Add(key_id, name, device_pub, "", psk_text,
                             util::FormatRFC3339Local(std::chrono::system_clock::now()));
  e2ee::Wipe(psk_text);
  if (!added) {
    util::Audit("pair persist FAILED keyId={}: {}", key_id, added.error().message);
    return {PairError("internal"), true};
  }
  util::Audit("pair OK device={} keyId={}", util::GoQuote(name), key_id);
  return {TypedFrame("pair_result", {{"sealed", util::JsonQuote(e2ee::Base64Encode(sealed.value()))}}),
          false};
}

// Only sets the atomic flag; the work it signals happens wherever devices_changed_ is read.
void Server::NotifyDevicesChanged() { devices_changed_.store(true); }

}  // namespace tidelink::bridge
