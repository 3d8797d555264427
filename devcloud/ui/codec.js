// Chunk codec shared with the storage server: compress then encrypt on the way
// up, decrypt then decompress on the way down.
//
// Encrypted chunk: 16 bytes of salt, then AES-256-CBC ciphertext (PKCS#7
// padding) under a key derived by PBKDF2-HMAC-SHA-256 (100000 iterations)
// from the disk password and that salt. The IV travels beside the chunk, in a
// header. A disk without a password leaves the bytes unencrypted; compression
// still applies.
//
// Only standard web APIs are used (WebCrypto, CompressionStream), so the module
// runs unchanged in a browser and in Node 20.

export const PBKDF2_ITERATIONS = 100000;
export const SALT_SIZE = 16;
export const IV_SIZE = 16;
export const GZIP = 'gzip';

const encoder = new TextEncoder();

function webCrypto() {
  const c = globalThis.crypto;
  if (!c || !c.subtle) {
    // Browsers hide WebCrypto on plain-HTTP pages that are not on loopback.
    throw new Error('WebCrypto is unavailable (the page must be served from https or localhost)');
  }
  return c;
}

export function randomBytes(n) {
  return webCrypto().getRandomValues(new Uint8Array(n));
}

export function randomIV() {
  return randomBytes(IV_SIZE);
}

function toBytes(data) {
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  if (typeof data === 'string') return encoder.encode(data);
  throw new TypeError('expected bytes');
}

// Standard base64 (with + and / and = padding) of bytes or of a UTF-8 text.
export function toBase64(data) {
  const bytes = toBytes(data);
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(s);
}

export function fromBase64(text) {
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

export function toHex(bytes) {
  return Array.from(toBytes(bytes), (b) => b.toString(16).padStart(2, '0')).join('');
}

async function pipe(bytes, transform) {
  const out = new Blob([bytes]).stream().pipeThrough(transform);
  return new Uint8Array(await new Response(out).arrayBuffer());
}

export function gzip(bytes) {
  return pipe(toBytes(bytes), new CompressionStream('gzip'));
}

export function gunzip(bytes) {
  return pipe(toBytes(bytes), new DecompressionStream('gzip'));
}

// The server picks gzip for any compression name that contains "gzip".
export function isGzip(compression) {
  return typeof compression === 'string' && compression.includes(GZIP);
}

export async function deriveKey(password, salt) {
  const subtle = webCrypto().subtle;
  const base = await subtle.importKey('raw', encoder.encode(password), 'PBKDF2', false, ['deriveKey']);
  return subtle.deriveKey(
    { name: 'PBKDF2', hash: 'SHA-256', salt, iterations: PBKDF2_ITERATIONS },
    base,
    { name: 'AES-CBC', length: 256 },
    false,
    ['encrypt', 'decrypt'],
  );
}

function checkIV(iv) {
  if (!(iv instanceof Uint8Array) || iv.length !== IV_SIZE) throw new Error('invalid IV size');
}

// Salt followed by the ciphertext; the bytes unchanged when password is empty.
export async function encrypt(plain, password, iv) {
  const bytes = toBytes(plain);
  if (!password) return bytes;
  checkIV(iv);
  const salt = randomBytes(SALT_SIZE);
  const key = await deriveKey(password, salt);
  const ct = new Uint8Array(await webCrypto().subtle.encrypt({ name: 'AES-CBC', iv }, key, bytes));
  const out = new Uint8Array(SALT_SIZE + ct.length);
  out.set(salt, 0);
  out.set(ct, SALT_SIZE);
  return out;
}

export async function decrypt(data, password, iv) {
  const bytes = toBytes(data);
  if (!password) return bytes;
  checkIV(iv);
  if (bytes.length <= SALT_SIZE) throw new Error('buffer too small');
  if ((bytes.length - SALT_SIZE) % 16 !== 0) throw new Error('ciphertext is not a multiple of block size');
  const key = await deriveKey(password, bytes.subarray(0, SALT_SIZE));
  try {
    const plain = await webCrypto().subtle.decrypt({ name: 'AES-CBC', iv }, key, bytes.subarray(SALT_SIZE));
    return new Uint8Array(plain);
  } catch {
    // WebCrypto reports a bad padding without detail; a wrong password is the usual cause.
    throw new Error('chunk does not decrypt (wrong disk password?)');
  }
}

// One chunk as it goes up: compressed by `compression` ("gzip" or ""), then
// encrypted under a fresh IV. Returns the body and the IV to send with it.
export async function encodeChunk(plain, { password = '', compression = GZIP, iv = randomIV() } = {}) {
  const packed = isGzip(compression) ? await gzip(plain) : toBytes(plain);
  return { body: await encrypt(packed, password, iv), iv };
}

// One chunk as it comes down, with the IV the request carried.
export async function decodeChunk(body, { password = '', compression = GZIP, iv }) {
  const packed = await decrypt(body, password, iv);
  return isGzip(compression) ? gunzip(packed) : packed;
}

// Answer to a disk-password challenge: HMAC-SHA-256 keyed by the nonce text's
// bytes over the password's UTF-8 bytes, in standard base64.
export async function challengeAnswer(nonce, password) {
  const subtle = webCrypto().subtle;
  const key = await subtle.importKey('raw', encoder.encode(nonce), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  return toBase64(new Uint8Array(await subtle.sign('HMAC', key, encoder.encode(password))));
}

export async function sha256Hex(data) {
  return toHex(new Uint8Array(await webCrypto().subtle.digest('SHA-256', toBytes(data))));
}
