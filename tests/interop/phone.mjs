// A second, independent implementation of the phone's side of end-to-end encryption, for the
// interoperability tests. The bridge uses libsodium; this phone uses tweetnacl (the pairing box),
// @noble/ciphers (XChaCha20-Poly1305) and @noble/hashes (HKDF-SHA-256), and the `ws` package for
// WebSocket framing, so none of the bridge's code paths are shared. `ws` rather than a hand-written
// RFC 6455 client: a framing slip in a test-only client would show up as a failure of the bridge,
// and `ws` is a mature implementation unrelated to the bridge's Beast.
//
// Two modes, both driven through standard input and output, one JSON object per line:
//
//   node phone.mjs crypto
//     Each input line is an operation; each gets one output line, {"error": text} on failure.
//       {"op":"derive","psk":B64,"keyId":K}                     -> {"p2b":B64,"b2p":B64}
//       {"op":"seal","psk","keyId","dir":"p2b"|"b2p","seq":N,"nonce":B64,"plaintext":TEXT}
//                                                               -> the envelope {"k","s","n","c"}
//       {"op":"open","psk","keyId","dir","seq":N,"envelope":{...}} -> {"plaintext":TEXT}
//       {"op":"openPairing","sealed":B64,"enrollPub":B64,"deviceSec":B64} -> {"keyId","psk"}
//       {"op":"keypair"}                                        -> {"pub":B64,"sec":B64}
//
//   node phone.mjs live --port P --token T --pairing-id ID --enroll-pub B64 [--name NAME]
//     Generates its own X25519 key pair, connects to ws://127.0.0.1:P/ws?token=T, pairs, and then
//     talks only in envelopes. Output lines:
//       {"ev":"paired","keyId":K}          pair_result opened (the PSK is never printed)
//       {"ev":"pair_error","reason":R}     the bridge refused the pairing
//       {"ev":"recv","s":N,"msg":{...}}    one envelope opened, with its sequence number
//       {"ev":"closed","code":C}           the connection ended
//       {"ev":"connected"}                 a new connection is open (after "!reconnect")
//       {"ev":"fatal","message":M}         a protocol violation by the bridge; exit status 2
//     Input lines:
//       {...}            a message: sealed with the next outbound sequence number and sent
//       !raw TEXT        TEXT sent as it is, unsealed
//       !seq N           the next outbound envelope carries N (to provoke the bridge)
//       !reconnect       closes and connects again with the same key id and PSK; both sequence
//                        counters start over at 0
//       !close           closes the connection and exits when it has closed
//     End of input closes the connection.
//
// Inbound envelopes are checked strictly: the key id must be ours, "s" must be exactly the next
// number (0, 1, 2, ... per connection), "n" and "c" standard Base64, and the tag must verify with
// the associated data "<keyId>|b2p|<s>". Any deviation is fatal.
//
// The libraries are loaded from the prefix that scripts/setup fills (.deps/interop at the top of
// the source tree), or from $TIDELINK_INTEROP_PREFIX.
import {createRequire} from 'node:module';
import {fileURLToPath} from 'node:url';
import path from 'node:path';
import readline from 'node:readline';

const here = path.dirname(fileURLToPath(import.meta.url));
const prefix =
    process.env.TIDELINK_INTEROP_PREFIX || path.resolve(here, '..', '..', '.deps', 'interop');

function load(name) {
  try {
    return createRequire(path.join(prefix, 'node_modules', 'x.js'))(name);
  } catch (e) {
    process.stderr.write(`phone: cannot load ${name} from ${prefix} (run scripts/setup): ${e.message}\n`);
    process.exit(3);
  }
}

const nacl = load('tweetnacl');
const {xchacha20poly1305} = load('@noble/ciphers/chacha');
const {hkdf} = load('@noble/hashes/hkdf');
const {sha256} = load('@noble/hashes/sha2');
const WebSocket = load('ws');

// ---- encoding ----------------------------------------------------------------------------

// Standard Base64 exactly as the bridge writes it: the "+/" alphabet with "=" padding.
const B64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

function fromB64(text, what) {
  if (typeof text !== 'string' || !B64.test(text)) throw new Error(`${what}: not standard Base64`);
  return new Uint8Array(Buffer.from(text, 'base64'));
}
const toB64 = (bytes) => Buffer.from(bytes).toString('base64');
const utf8 = (s) => new TextEncoder().encode(s);
const fromUtf8 = (b) => new TextDecoder('utf-8', {fatal: true}).decode(b);

// ---- the envelope cryptography -------------------------------------------------------------

const INFO_P2B = 'tidelink-e2ee/v1/phone->bridge';
const INFO_B2P = 'tidelink-e2ee/v1/bridge->phone';

// Both direction keys from the 32 raw PSK bytes, salted with the key id's bytes.
function deriveKeys(psk, keyId) {
  if (psk.length !== 32) throw new Error('psk is not 32 bytes');
  return {
    p2b: hkdf(sha256, psk, utf8(keyId), utf8(INFO_P2B), 32),
    b2p: hkdf(sha256, psk, utf8(keyId), utf8(INFO_B2P), 32),
  };
}

// "<keyId>|p2b|<seq>" or "<keyId>|b2p|<seq>", seq in decimal (a BigInt keeps all 64 bits).
const aad = (keyId, dir, seq) => utf8(`${keyId}|${dir}|${BigInt(seq).toString(10)}`);

function seal(key, keyId, dir, seq, nonce, plaintext) {
  if (nonce.length !== 24) throw new Error('nonce is not 24 bytes');
  const c = xchacha20poly1305(key, nonce, aad(keyId, dir, seq)).encrypt(utf8(plaintext));
  return {k: keyId, s: seq, n: toB64(nonce), c: toB64(c)};
}

function open(key, keyId, dir, wantSeq, env) {
  if (env === null || typeof env !== 'object') throw new Error('envelope is not an object');
  if (env.k !== keyId) throw new Error(`keyId mismatch: ${JSON.stringify(env.k)}`);
  if (env.s !== wantSeq) throw new Error(`sequence mismatch: got ${env.s}, want ${wantSeq}`);
  const nonce = fromB64(env.n, 'n');
  if (nonce.length !== 24) throw new Error('bad nonce length');
  const c = fromB64(env.c, 'c');
  let plain;
  try {
    plain = xchacha20poly1305(key, nonce, aad(keyId, dir, wantSeq)).decrypt(c);
  } catch {
    throw new Error('auth failed');
  }
  return fromUtf8(plain);
}

// The pairing payload: nonce (24 bytes) || crypto_box(tag || ciphertext), from the enrollment key
// to this phone's key.
function openPairing(sealed, enrollPub, deviceSec) {
  if (sealed.length < 24 + 16) throw new Error('sealed payload too short');
  const plain = nacl.box.open(sealed.subarray(24), sealed.subarray(0, 24), enrollPub, deviceSec);
  if (!plain) throw new Error('pairing box does not open');
  const p = JSON.parse(fromUtf8(plain));
  if (typeof p.keyId !== 'string' || typeof p.psk !== 'string') throw new Error('bad pair payload');
  return p;
}

// ---- crypto mode ---------------------------------------------------------------------------

function cryptoOp(req) {
  switch (req.op) {
    case 'derive': {
      const k = deriveKeys(fromB64(req.psk, 'psk'), req.keyId);
      return {p2b: toB64(k.p2b), b2p: toB64(k.b2p)};
    }
    case 'seal': {
      const k = deriveKeys(fromB64(req.psk, 'psk'), req.keyId);
      return seal(k[req.dir], req.keyId, req.dir, req.seq, fromB64(req.nonce, 'nonce'), req.plaintext);
    }
    case 'open': {
      const k = deriveKeys(fromB64(req.psk, 'psk'), req.keyId);
      return {plaintext: open(k[req.dir], req.keyId, req.dir, req.seq, req.envelope)};
    }
    case 'openPairing':
      return openPairing(fromB64(req.sealed, 'sealed'), fromB64(req.enrollPub, 'enrollPub'),
                         fromB64(req.deviceSec, 'deviceSec'));
    case 'keypair': {
      const kp = nacl.box.keyPair();
      return {pub: toB64(kp.publicKey), sec: toB64(kp.secretKey)};
    }
    default:
      throw new Error(`unknown op ${JSON.stringify(req.op)}`);
  }
}

function runCrypto() {
  const rl = readline.createInterface({input: process.stdin});
  rl.on('line', (line) => {
    if (!line.trim()) return;
    let out;
    try {
      out = cryptoOp(JSON.parse(line));
    } catch (e) {
      out = {error: e.message};
    }
    process.stdout.write(JSON.stringify(out) + '\n');
  });
}

// ---- live mode -----------------------------------------------------------------------------

function parseArgs(argv) {
  const o = {name: 'interop-phone'};
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '');
    if (i + 1 >= argv.length) throw new Error(`missing value for ${argv[i]}`);
    o[key.replace(/-([a-z])/g, (_, c) => c.toUpperCase())] = argv[i + 1];
  }
  for (const need of ['port', 'token', 'pairingId', 'enrollPub']) {
    if (!o[need]) throw new Error(`missing --${need.replace(/[A-Z]/g, (c) => '-' + c.toLowerCase())}`);
  }
  return o;
}

const emit = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

function fatal(message) {
  emit({ev: 'fatal', message});
  process.exit(2);
}

function runLive(opts) {
  const enrollPub = fromB64(opts.enrollPub, 'enroll-pub');
  if (enrollPub.length !== 32) throw new Error('enrollment public key is not 32 bytes');
  const me = nacl.box.keyPair();
  const url = `ws://127.0.0.1:${opts.port}/ws?token=${encodeURIComponent(opts.token)}`;

  let ws = null;
  let keyId = null;
  let keys = null;
  let seqIn = 0;
  let seqOut = 0;
  let closing = false;   // a close this phone asked for
  let reconnecting = false;
  const backlog = [];    // input lines that arrived before the connection was usable

  function connect(first) {
    ws = new WebSocket(url);
    seqIn = 0;
    seqOut = 0;
    ws.on('open', () => {
      if (first) {
        ws.send(JSON.stringify({type: 'pair_init', pairingId: opts.pairingId,
                                devicePub: toB64(me.publicKey), name: opts.name}));
      } else {
        emit({ev: 'connected'});
        flush();
      }
    });
    ws.on('message', (data, isBinary) => {
      if (isBinary) fatal('binary frame from the bridge');
      let frame;
      try {
        frame = JSON.parse(data.toString('utf8'));
      } catch {
        fatal(`frame is not JSON: ${data.toString('utf8').slice(0, 200)}`);
      }
      if (!keys) return onPairing(frame);
      let plain;
      try {
        plain = open(keys.b2p, keyId, 'b2p', seqIn, frame);
      } catch (e) {
        fatal(`envelope ${seqIn}: ${e.message}`);
      }
      let msg;
      try {
        msg = JSON.parse(plain);
      } catch {
        fatal(`opened envelope ${seqIn} is not JSON`);
      }
      emit({ev: 'recv', s: seqIn, msg});
      seqIn++;
    });
    ws.on('close', (code) => {
      emit({ev: 'closed', code});
      if (reconnecting) {
        reconnecting = false;
        connect(false);
      } else if (closing || !keys) {
        process.exit(0);
      }
    });
    ws.on('error', (e) => emit({ev: 'error', message: e.message}));
  }

  function onPairing(frame) {
    if (frame.type === 'pair_error') {
      emit({ev: 'pair_error', reason: frame.reason});
      return;
    }
    if (frame.type !== 'pair_result') fatal(`expected pair_result, got ${JSON.stringify(frame)}`);
    try {
      const p = openPairing(fromB64(frame.sealed, 'sealed'), enrollPub, me.secretKey);
      const psk = fromB64(p.psk, 'psk');
      keys = deriveKeys(psk, p.keyId);
      keyId = p.keyId;
    } catch (e) {
      fatal(`pair_result: ${e.message}`);
    }
    emit({ev: 'paired', keyId});
    flush();
  }

  const usable = () => keys && ws && ws.readyState === WebSocket.OPEN && !reconnecting;

  function flush() {
    while (usable() && backlog.length) handleLine(backlog.shift());
  }

  function handleLine(line) {
    if (!line.trim()) return;
    if (line === '!close') {
      closing = true;
      ws.close(1000);
      return;
    }
    if (line === '!reconnect') {
      reconnecting = true;
      ws.close(1000);
      return;
    }
    if (line.startsWith('!seq ')) {
      seqOut = Number(line.slice(5));
      return;
    }
    if (line.startsWith('!raw ')) {
      ws.send(line.slice(5));
      return;
    }
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      emit({ev: 'error', message: `input is not JSON: ${line}`});
      return;
    }
    ws.send(JSON.stringify(seal(keys.p2b, keyId, 'p2b', seqOut, nacl.randomBytes(24),
                                JSON.stringify(msg))));
    seqOut++;
  }

  const rl = readline.createInterface({input: process.stdin});
  rl.on('line', (line) => {
    // After the bridge has closed the connection, a reconnect or close is carried out at once.
    if (keys && ws.readyState === WebSocket.CLOSED && !reconnecting) {
      if (line === '!reconnect') return connect(false);
      if (line === '!close') process.exit(0);
    }
    if (usable() && !backlog.length) handleLine(line);
    else backlog.push(line);
  });
  rl.on('close', () => {
    if (ws.readyState === WebSocket.CLOSED && !reconnecting) process.exit(0);
    backlog.push('!close');
    flush();
  });
  connect(true);
}

// ---- entry ---------------------------------------------------------------------------------

const [mode, ...rest] = process.argv.slice(2);
try {
  if (mode === 'crypto') runCrypto();
  else if (mode === 'live') runLive(parseArgs(rest));
  else throw new Error('usage: phone.mjs crypto | live --port P --token T --pairing-id ID --enroll-pub B64');
} catch (e) {
  process.stderr.write(`phone: ${e.message}\n`);
  process.exit(64);
}
