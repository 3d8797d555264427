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

// Reads a byte stream into the buffer of `into`, which the read takes over,
// until `size` bytes or the stream's end; the bytes come back in a view of
// the same memory (of a buffer twice as large, as often as the stream needs
// more room). A fresh buffer of a few MiB costs a browser far more than the
// copy into it, so transfers read into buffers they used before.
export async function readInto(stream, into, size = Infinity) {
  const reader = stream.getReader({ mode: 'byob' });
  let buffer = into.buffer;
  let filled = 0;
  try {
    while (filled < size) {
      if (filled === buffer.byteLength) {
        const larger = new Uint8Array(Math.max(2 * filled, 65536));
        larger.set(new Uint8Array(buffer));
        buffer = larger.buffer;
      }
      const room = Math.min(size, buffer.byteLength) - filled;
      const { done, value } = await reader.read(new Uint8Array(buffer, filled, room));
      buffer = value.buffer;
      if (done) break;
      filled += value.byteLength;
    }
  } finally {
    reader.releaseLock();
  }
  return new Uint8Array(buffer, 0, filled);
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

// Plain text is encrypted this many bytes at a time (a multiple of the block
// size). WebCrypto copies its input and its output whole, and a buffer of a
// few MiB costs a browser far more than the copy into it; buffers this small
// are used again.
const SEGMENT_SIZE = 256 << 10;

// The salt, then the ciphertext in parts. The ciphertext is the one that a
// single call would give: CBC chains each part on the last block of the part
// before, and only the last part is padded (the padding block that WebCrypto
// adds to a part in the middle is dropped).
async function encryptParts(bytes, password, iv) {
  checkIV(iv);
  const salt = randomBytes(SALT_SIZE);
  const key = await deriveKey(password, salt);
  const parts = [salt];
  for (let at = 0, chain = iv; ; at += SEGMENT_SIZE) {
    const last = bytes.length - at <= SEGMENT_SIZE;
    const part = bytes.subarray(at, last ? bytes.length : at + SEGMENT_SIZE);
    const ct = new Uint8Array(await webCrypto().subtle.encrypt({ name: 'AES-CBC', iv: chain }, key, part));
    if (last) return [...parts, ct];
    parts.push(ct.subarray(0, part.length));
    chain = ct.subarray(part.length - IV_SIZE, part.length);
  }
}

// Salt followed by the ciphertext; the bytes unchanged when password is empty.
export async function encrypt(plain, password, iv) {
  const bytes = toBytes(plain);
  if (!password) return bytes;
  const parts = await encryptParts(bytes, password, iv);
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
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
// encrypted under a fresh IV. Returns the body, the IV to send with it and
// the size after compression (to tell whether compressing pays). With
// `asBlob`, an encrypted body is a Blob of the salt and the ciphertext's
// parts, which spares joining them in a new buffer.
export async function encodeChunk(plain, { password = '', compression = GZIP, iv = randomIV(), asBlob = false } = {}) {
  const packed = isGzip(compression) ? await gzip(plain) : toBytes(plain);
  const body = password && asBlob
    ? new Blob(await encryptParts(packed, password, iv))
    : await encrypt(packed, password, iv);
  return { body, iv, packedSize: packed.length };
}

// One chunk as it comes down, with the IV the request carried.
export async function decodeChunk(body, { password = '', compression = GZIP, iv }) {
  const packed = await decrypt(body, password, iv);
  return isGzip(compression) ? gunzip(packed) : packed;
}

// The codec the transfers use: encode(plain, options) and decode(body,
// options) as above. With options.release, the bytes given are handed to
// release(bytes) once the codec is done with them, unless they became the
// result, so that the caller may use their memory again. This one runs on
// the calling thread; WorkerCodec moves the work to workers.
export const inlineCodec = {
  async encode(plain, options = {}) {
    const encoded = await encodeChunk(plain, options);
    released(plain, encoded.body, options.release);
    return encoded;
  },
  async decode(body, options = {}) {
    const plain = await decodeChunk(body, options);
    released(body, plain, options.release);
    return plain;
  },
  close() {},
};

function released(given, result, release) {
  const bytes = toBytes(given);
  if (release && result?.buffer !== bytes.buffer) release(bytes);
}

// Runs the codec in a few workers (codec-worker.js), so that compression and
// crypto stay off the page's thread. Each job goes to the worker with the
// fewest jobs; the chunk's bytes are moved, not copied, both ways (the
// caller must not touch a buffer it handed in; with options.release, the
// whole buffer is moved and comes back through it). `makeWorker()` returns a
// Worker (or anything with postMessage, addEventListener and terminate).
export class WorkerCodec {
  constructor(makeWorker, size = 2) {
    this.workers = [];
    this.jobs = new Map();
    this.nextId = 1;
    for (let i = 0; i < size; i++) {
      const worker = makeWorker();
      const slot = { worker, busy: 0 };
      worker.addEventListener('message', (event) => this.#settle(slot, event.data));
      worker.addEventListener('error', (event) => this.#failAll(slot, new Error(event.message || 'codec worker failed')));
      this.workers.push(slot);
    }
  }

  encode(plain, options = {}) {
    return this.#run('encode', plain, { ...options, iv: options.iv || randomIV() });
  }

  decode(body, options) {
    return this.#run('decode', body, options);
  }

  close() {
    for (const { worker } of this.workers) worker.terminate();
    this.#failAll(null, new Error('codec closed'));
  }

  #run(op, data, { password = '', compression = GZIP, iv, asBlob = false, release }) {
    let bytes = toBytes(data);
    // Moving a view moves its neighbours too, which only a buffer handed over
    // whole allows.
    if (!release && !ownsBuffer(bytes)) bytes = bytes.slice();
    const slot = this.workers.reduce((a, b) => (b.busy < a.busy ? b : a));
    const id = this.nextId++;
    slot.busy++;
    return new Promise((resolve, reject) => {
      this.jobs.set(id, { slot, resolve, reject, iv, release });
      slot.worker.postMessage({ id, op, bytes, password, compression, iv, asBlob }, [bytes.buffer]);
    });
  }

  #settle(slot, { id, bytes, packedSize, input, error }) {
    const job = this.jobs.get(id);
    if (!job) return;
    this.jobs.delete(id);
    slot.busy--;
    if (input) job.release?.(input);
    if (error !== undefined) job.reject(new Error(error));
    else job.resolve(packedSize === undefined ? bytes : { body: bytes, iv: job.iv, packedSize });
  }

  #failAll(slot, err) {
    for (const [id, job] of this.jobs) {
      if (slot && job.slot !== slot) continue;
      this.jobs.delete(id);
      job.slot.busy--;
      job.reject(err);
    }
  }
}

function moving(...parts) {
  return parts.filter((p) => p instanceof Uint8Array).map((p) => p.buffer);
}

function ownsBuffer(bytes) {
  return bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength;
}

// The worker's side of WorkerCodec: answers one message per job.
// The bytes given go back too, for reuse, unless they became the result.
export async function serveCodecJob({ id, op, bytes, password, compression, iv, asBlob }, reply) {
  try {
    if (op === 'encode') {
      const { body, packedSize } = await encodeChunk(bytes, { password, compression, iv, asBlob });
      const input = body.buffer === bytes.buffer ? undefined : bytes;
      const own = body instanceof Blob || ownsBuffer(body) ? body : body.slice();
      reply({ id, bytes: own, packedSize, input }, moving(own, input));
    } else {
      const plain = await decodeChunk(bytes, { password, compression, iv });
      const input = plain.buffer === bytes.buffer ? undefined : bytes;
      const own = ownsBuffer(plain) ? plain : plain.slice();
      reply({ id, bytes: own, input }, moving(own, input));
    }
  } catch (err) {
    reply({ id, error: err.message || String(err) }, []);
  }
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
