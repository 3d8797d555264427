// HTTP client of the storage box API, as reached through the tunnel. One
// method per route; no retries here (transfer.js owns those).
//
// Client paths ("/home/...") travel as standard base64 of their UTF-8 bytes in
// request headers. Every request carries the API token in X-Box-Api-Token.

import { toBase64, challengeAnswer, readInto } from './codec.js';

export const ROOT = '/home';

// A reply with an unexpected status. `status` is the HTTP status.
export class HttpError extends Error {
  constructor(method, path, status, body = '') {
    super(`${method} ${path}: HTTP ${status}${body ? ` (${body.trim()})` : ''}`);
    this.name = 'HttpError';
    this.status = status;
  }
}

// Joins a client path and a name: joinPath('/home/a', 'b') === '/home/a/b'.
export function joinPath(dir, name) {
  return `${dir.replace(/\/+$/, '')}/${name}`;
}

// A header value that carries UTF-8 text. Browsers hand a value out as one
// character per byte (a ByteString); a value with a character beyond one
// byte was decoded already.
export function utf8Header(value) {
  if (value === null || !/[\u0080-\u00ff]/.test(value) || /[^\u0000-\u00ff]/.test(value)) return value;
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(Uint8Array.from(value, (c) => c.charCodeAt(0)));
  } catch {
    return value; // not UTF-8: left as the bytes read
  }
}

function parseCount(value, what) {
  if (value === null || !/^\d+$/.test(value)) throw new Error(`missing or bad ${what} header`);
  return Number(value);
}

export class BoxApi {
  // baseUrl: the box's address through the tunnel (may carry a path prefix).
  // options.timeoutMs bounds each request, so that a request stuck on a dead
  // tunnel stream fails and can be retried.
  constructor(baseUrl, token, { fetch = globalThis.fetch, timeoutMs = 120000 } = {}) {
    this.baseUrl = String(baseUrl).replace(/\/+$/, '');
    this.token = token;
    this.fetch = (...args) => fetch(...args); // a browser's fetch refuses to run as a method of another object
    this.timeoutMs = timeoutMs;
  }

  // via: another fetch() to send it with.
  async request(method, path, { headers = {}, body, signal, expect = [200], via = this.fetch } = {}) {
    const signals = [AbortSignal.timeout(this.timeoutMs)];
    if (signal) signals.push(signal);
    const res = await via(this.baseUrl + path, {
      method,
      headers: { 'X-Box-Api-Token': this.token, ...headers },
      body,
      signal: AbortSignal.any(signals),
      cache: 'no-store',
    });
    if (!expect.includes(res.status)) {
      const text = await res.text().catch(() => '');
      throw new HttpError(method, path, res.status, text.slice(0, 200));
    }
    return res;
  }

  // --- folders ---

  async listFolder(path, opts = {}) {
    const res = await this.request('GET', '/folder', { ...opts, headers: { 'x-folder-path': toBase64(path) } });
    const { items } = await res.json();
    return items;
  }

  async createFolder(path, opts = {}) {
    await this.request('POST', '/folder', { ...opts, headers: { 'x-folder-path': toBase64(path) }, expect: [201] });
  }

  // Returns the id of the background task that deletes it.
  async deleteFolder(path, opts = {}) {
    const res = await this.request('DELETE', '/folder', { ...opts, headers: { 'x-folder-path': toBase64(path) }, expect: [201] });
    return res.headers.get('X-Task-ID');
  }

  // Starts zipping a folder: { taskId, archivePath }.
  async archiveFolder(path, opts = {}) {
    const res = await this.request('POST', '/folder/download', {
      ...opts, headers: { 'x-folder-path': toBase64(path) }, expect: [201],
    });
    const taskId = res.headers.get('X-Task-ID');
    const archivePath = utf8Header(res.headers.get('x-archive-path'));
    if (!taskId || !archivePath) throw new Error('archive reply lacks X-Task-ID or x-archive-path');
    return { taskId, archivePath };
  }

  // "in-progress", "done" or "error".
  async taskStatus(id, opts = {}) {
    const res = await this.request('GET', `/task/${encodeURIComponent(id)}`, opts);
    return (await res.json()).status;
  }

  // --- files ---

  async deleteFile(path, opts = {}) {
    const res = await this.request('DELETE', '/file', { ...opts, headers: { 'x-file-path': toBase64(path) }, expect: [201] });
    return res.headers.get('X-Task-ID');
  }

  // Moves (or renames) a file or a folder; a file at `to` is replaced.
  async moveFile(from, to, opts = {}) {
    await this.request('PATCH', '/file', {
      ...opts, headers: { 'x-file-path': toBase64(from), 'x-new-file-path': toBase64(to) }, expect: [204],
    });
  }

  async fileSize(path, opts = {}) {
    const res = await this.request('HEAD', '/download', { ...opts, headers: { 'x-file-path': toBase64(path) }, expect: [204] });
    return parseCount(res.headers.get('x-content-length'), 'x-content-length');
  }

  // Encoded bytes [start, end) of a file; the range header is inclusive.
  // asBlob: a Blob, whose bytes the browser may keep out of the page.
  // fetchPiece: a save stream's (save.js), which fetches the chunk for that
  // stream; the piece to write to it is returned. into: a buffer the reply is
  // read into (see readInto).
  async downloadChunk(path, start, end, { iv, compression = 'gzip', asBlob = false, fetchPiece, into, ...opts }) {
    const res = await this.request('GET', '/download', {
      ...opts,
      via: fetchPiece,
      headers: {
        'x-file-path': toBase64(path),
        'X-Initialization-Vector': toBase64(iv),
        range: `bytes=${start}-${end - 1}`,
        'x-accept-encoding': compression,
      },
    });
    if (fetchPiece) return res.piece;
    if (asBlob) return res.blob();
    return into && res.body ? readInto(res.body, into) : new Uint8Array(await res.arrayBuffer());
  }

  // --- disk password ---

  async passwordRequired(path = ROOT, opts = {}) {
    const res = await this.request('GET', '/auth/password/required', {
      ...opts, headers: { 'x-folder-path': toBase64(path) }, expect: [200, 204],
    });
    return res.status === 200;
  }

  // True when the box accepts the password for the disk holding `path`,
  // false when it refuses it. The password itself never leaves the browser.
  async checkPassword(password, path = ROOT, opts = {}) {
    const ch = await (await this.request('GET', '/auth/challenge', opts)).json();
    const response = await challengeAnswer(ch.nonce, password);
    const res = await this.request('POST', '/auth/challenge', {
      ...opts,
      headers: { 'x-folder-path': toBase64(path), 'Content-Type': 'application/json' },
      body: JSON.stringify({ response, session: ch.session }),
      expect: [204, 401],
    });
    return res.status === 204;
  }

  // --- resumable uploads ---

  // Returns the upload id. The id is taken from Location rather than the
  // Location itself, because a tunnel may put the box under a path prefix
  // that the box does not know about.
  async createUpload(path, size, opts = {}) {
    const res = await this.request('POST', '/files', {
      ...opts,
      headers: { 'X-Upload-Length': String(size), 'Upload-Metadata': `filename ${toBase64(path)}` },
      expect: [201],
    });
    const m = /\/files\/([^/?#]+)$/.exec(res.headers.get('Location') || '');
    if (!m) throw new Error('upload reply lacks Location');
    return decodeURIComponent(m[1]);
  }

  // { length, offset } of an upload.
  async uploadInfo(id, opts = {}) {
    const res = await this.request('HEAD', `/files/${encodeURIComponent(id)}`, opts);
    return {
      length: parseCount(res.headers.get('Upload-Length'), 'Upload-Length'),
      offset: parseCount(res.headers.get('Upload-Offset'), 'Upload-Offset'),
    };
  }

  // Appends one encoded chunk meant for `offset` (the size before it) and
  // returns the upload's size afterwards. The box leaves Upload-Offset out
  // when the size did not move.
  async patchChunk(id, offset, body, { iv, compression = 'gzip', ...opts }) {
    const res = await this.request('PATCH', `/files/${encodeURIComponent(id)}`, {
      ...opts,
      headers: {
        'Upload-Offset': String(offset),
        'X-Initialization-Vector': toBase64(iv),
        'X-Content-Encoding': compression,
        'Content-Type': 'application/offset+octet-stream',
      },
      body: body instanceof Uint8Array ? new Blob([body]) : body,
      expect: [204],
    });
    const after = res.headers.get('Upload-Offset');
    return after === null ? offset : parseCount(after, 'Upload-Offset');
  }

  // The box's answer to a WebRTC offer ({ type, sdp } both ways).
  async webrtcOffer(offer, opts = {}) {
    const res = await this.request('POST', '/webrtc/offer', {
      ...opts,
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(offer),
    });
    return res.json();
  }

  async deleteUpload(id, opts = {}) {
    await this.request('DELETE', `/files/${encodeURIComponent(id)}`, { ...opts, expect: [204] });
  }
}
