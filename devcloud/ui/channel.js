// File chunks over a WebRTC data channel to the box, with HTTP as the way
// back. The box answers an SDP offer on POST /webrtc/offer (through the same
// tunnel path as every other request); the page then opens one "files"
// channel, whose session either downloads chunks or uploads chunks of one
// upload, one request at a time and in order. The box closes a channel that
// stays silent for two minutes, so each transfer opens its own and closes it
// when done.
//
// The page's reads of files for showing them (thumbnails, ranges of what is
// played or viewed) share one channel of the same kind, kept open while it
// is used (ReadChannel below).
//
// The transports made here offer the same calls as the HTTP ones in
// transfer.js. When the channel cannot be opened within a few seconds, fails
// during a transfer, or moves chunks far slower than the tunnel did (a long,
// lossy path to the browser can make it many times slower), the transfer
// carries on over HTTP.

import { randomIV, toBase64 } from './codec.js';
import { HttpError } from './api.js';

export const OPEN_TIMEOUT_MS = 5000;
// The box takes and gives at most 4 MiB per chunk on a channel, encoded:
// plain chunks stay below that by the room gzip and the cipher may add.
export const CHANNEL_CHUNK_SIZE = 4 * 1024 * 1024 - 64 * 1024;
const MESSAGE_SIZE = 16384;
const SEND_HIGH_WATER = 1024 * 1024; // bytes queued in the channel before we wait

// A chunk on the channel counts as too slow once it has taken this many times
// what the tunnel took for as many bytes, plus the grace.
export const SLOWER_THAN_TUNNEL = { factor: 2.5, graceMs: 500, checkMs: 250 };

// The box ended the session or the channel broke.
export class ChannelError extends Error {
  constructor(message, code = '') {
    super(message);
    this.name = 'ChannelError';
    this.code = code;
  }
}

// The direct path to the box (a WebRTC data channel) as this page has found
// it: 'untried', 'trying', 'works' or 'failed' (then `why`). The first
// channel wanted tries it; a failure is remembered for the visit, so that
// later transfers and reads do not try again.
export const direct = { state: 'untried', why: '', waiters: [] };

function wakeDirectWaiters() {
  for (const wake of direct.waiters.splice(0)) wake();
}

// The end of a try ('trying'); a cancelled try leaves the path untried.
export function directSettled(outcome, why = '') {
  if (direct.state !== 'trying') return;
  Object.assign(direct, { state: outcome, why });
  wakeDirectWaiters();
}

// The path failed after it had worked (too slow, say): not tried again.
export function directFailed(why) {
  Object.assign(direct, { state: 'failed', why });
  wakeDirectWaiters();
}

// Opens the direct path by open(), moving the page-wide state: the first try
// (from 'untried') settles it either way, unless cancelled() says the try
// was called off, which tells nothing about the path. Rethrows a failure.
export async function tryDirect(open, cancelled = () => false) {
  const probing = direct.state === 'untried';
  if (probing) direct.state = 'trying';
  try {
    const opened = await open();
    directSettled('works');
    return opened;
  } catch (err) {
    if (probing && cancelled()) directSettled('untried');
    else if (probing) directSettled('failed', err.message);
    throw err;
  }
}

function withTimeout(promise, ms, what) {
  let t;
  return Promise.race([
    promise,
    new Promise((_, reject) => { t = setTimeout(() => reject(new ChannelError(`${what} timed out`)), ms); }),
  ]).finally(() => clearTimeout(t));
}

// Negotiates a peer connection with the box and opens a "files" channel on
// it; rejects when that has not worked within timeoutMs.
export async function openFilesChannel(api, {
  RTCPeerConnection = globalThis.RTCPeerConnection, timeoutMs = OPEN_TIMEOUT_MS, iceServers = [], signal,
} = {}) {
  if (!RTCPeerConnection) throw new ChannelError('this browser has no WebRTC');
  const pc = new RTCPeerConnection({ iceServers });
  try {
    const dc = pc.createDataChannel('files');
    dc.binaryType = 'arraybuffer';
    const opened = new Promise((resolve, reject) => {
      dc.addEventListener('open', resolve, { once: true });
      dc.addEventListener('close', () => reject(new ChannelError('the channel closed while opening')), { once: true });
    });
    opened.catch(() => {});
    await withTimeout((async () => {
      await pc.setLocalDescription(await pc.createOffer());
      // The box takes the offer whole (no trickling): wait for our candidates,
      // but not for ever.
      await new Promise((resolve) => {
        if (pc.iceGatheringState === 'complete') return resolve();
        pc.addEventListener('icegatheringstatechange', () => { if (pc.iceGatheringState === 'complete') resolve(); });
        setTimeout(resolve, timeoutMs / 2);
      });
      const answer = await api.webrtcOffer({ type: 'offer', sdp: pc.localDescription.sdp }, { signal });
      await pc.setRemoteDescription(answer);
      await opened;
    })(), timeoutMs, 'opening the data channel');
    return new FilesChannel(pc, dc);
  } catch (err) {
    pc.close();
    throw err;
  }
}

// The statuses of the box's thumbnail route, by the codes a session refuses
// a thumbnail with.
const THUMBNAIL_STATUS = {
  bad_request: 400, not_found: 404, conflict: 409, too_large: 413, not_a_picture: 415, broken_picture: 422, busy: 503,
};

// One "files" session. Requests are sent at once and answered in order.
export class FilesChannel {
  #pending = []; // replies awaited, oldest first
  #failure = null;
  #nextId = 0;

  constructor(pc, dc) {
    this.pc = pc;
    this.dc = dc;
    dc.addEventListener('message', (e) => this.#receive(e.data));
    dc.addEventListener('close', () => this.#fail(new ChannelError('the data channel closed')));
  }

  get broken() { return this.#failure !== null; }

  close(reason = new ChannelError('closed')) {
    this.#fail(reason);
    this.pc.close();
  }

  // Encoded bytes [start, end) of a file, as the box's download gives them.
  async download(path, start, end, { iv, compression }) {
    const id = `d${++this.#nextId}`;
    const reply = this.#expect({ kind: 'download', id, parts: [], got: 0, size: -1 });
    reply.catch(() => {}); // a failed send rejects first
    this.#sendText({ type: 'download_chunk', request_id: id, filename: path, start, end, iv: toBase64(iv),
      compression_type: compression });
    return reply;
  }

  // The box's thumbnail of a photo, encoded like a download chunk. A
  // thumbnail the box cannot make is refused with the HTTP status its route
  // would give, and the session goes on.
  async thumbnail(path, size, { iv, compression }) {
    const id = `t${++this.#nextId}`;
    const reply = this.#expect({ kind: 'download', id, parts: [], got: 0, size: -1, ownErrors: true });
    reply.catch(() => {});
    this.#sendText({ type: 'thumbnail', request_id: id, filename: path, size, iv: toBase64(iv),
      compression_type: compression });
    return reply;
  }

  // Appends one encoded chunk (bytes or a Blob) to an upload; the upload's
  // size afterwards.
  async upload(id, offset, body, { iv, compression }) {
    if (body instanceof Blob) body = new Uint8Array(await body.arrayBuffer());
    const ready = this.#expect({ kind: 'ready' });
    ready.catch(() => {}); // a failed send rejects first
    this.#sendText({ type: 'upload_start', upload_id: id, size: body.length, upload_offset: offset, iv: toBase64(iv),
      compression_type: compression });
    await ready;
    const progress = this.#expect({ kind: 'progress' });
    progress.catch(() => {}); // awaited below unless sending fails first
    for (let at = 0; at < body.length; at += MESSAGE_SIZE) {
      await this.#room();
      this.dc.send(body.subarray(at, Math.min(body.length, at + MESSAGE_SIZE)));
    }
    this.#sendText({ type: 'upload_end' });
    return progress;
  }

  #sendText(message) {
    if (this.#failure) throw this.#failure;
    this.dc.send(JSON.stringify(message));
  }

  async #room() {
    while (this.dc.bufferedAmount > SEND_HIGH_WATER) {
      if (this.#failure) throw this.#failure;
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
    if (this.#failure) throw this.#failure;
  }

  #expect(reply) {
    if (this.#failure) return Promise.reject(this.#failure);
    return new Promise((resolve, reject) => {
      Object.assign(reply, { resolve, reject });
      this.#pending.push(reply);
    });
  }

  #fail(err) {
    if (this.#failure) return;
    this.#failure = err;
    for (const p of this.#pending.splice(0)) p.reject(err);
  }

  #receive(data) {
    const head = this.#pending[0];
    if (typeof data !== 'string') {
      if (!head || head.kind !== 'download' || head.size < 0) return this.#fail(new ChannelError('unexpected bytes'));
      const bytes = new Uint8Array(data);
      head.parts.push(bytes);
      head.got += bytes.length;
      return;
    }
    let m;
    try { m = JSON.parse(data); } catch { return this.#fail(new ChannelError('unreadable message')); }
    if (m.type === 'error' && head?.ownErrors && m.request_id === head.id) {
      this.#pending.shift();
      return head.reject(new HttpError('thumbnail', 'data channel', THUMBNAIL_STATUS[m.code] ?? 500, m.code));
    }
    if (m.type === 'error') {
      const err = new ChannelError(`the box refused the request (${m.code})`, m.code);
      // Only a conflict leaves the session open: the upload is busy elsewhere.
      if (m.code === 'upload_conflict' && head) {
        this.#pending.shift();
        return head.reject(new HttpError('upload_start', 'data channel', 409, 'upload busy on another connection'));
      }
      return this.#fail(err);
    }
    if (!head) return this.#fail(new ChannelError(`unexpected ${m.type}`));
    if (head.kind === 'download' && m.type === 'download_start' && m.request_id === head.id) {
      head.size = m.size;
    } else if (head.kind === 'download' && m.type === 'download_end' && head.size === head.got) {
      this.#pending.shift();
      const body = new Uint8Array(head.size);
      let at = 0;
      for (const p of head.parts) { body.set(p, at); at += p.length; }
      head.resolve(body);
    } else if (head.kind === 'ready' && m.type === 'upload_ready') {
      this.#pending.shift();
      head.resolve();
    } else if (head.kind === 'progress' && m.type === 'upload_progress') {
      this.#pending.shift();
      head.resolve(m.current_size);
    } else {
      this.#fail(new ChannelError(`unexpected ${m.type}`));
    }
  }
}

// Settles as `promise` does, but calls onSlow() first when it is still
// pending after `pace.factor` times tunnelMs() (what the tunnel took for as
// many bytes; 0 while unknown) plus the grace, counted from when `turn`
// settled (the request before it on the channel, which answers in order).
// tunnelMs is asked again at each check: the tunnel's first chunks may still
// be on their way when the channel takes over.
function watchPace(promise, tunnelMs, onSlow, pace = SLOWER_THAN_TUNNEL, turn = Promise.resolve()) {
  if (!tunnelMs) return promise;
  let started = null;
  turn.finally(() => { started = Date.now(); }).catch(() => {});
  const timer = setInterval(() => {
    const expected = tunnelMs();
    if (started !== null && expected > 0 && Date.now() - started > pace.graceMs + pace.factor * expected) {
      clearInterval(timer);
      onSlow(new ChannelError('slower than the tunnel', 'slow'));
    }
  }, pace.checkMs);
  return promise.finally(() => clearInterval(timer));
}

// Transports over an open channel, with the HTTP transport taking over for
// good after the channel's first failure or a chunk far slower than the
// tunnel's. onFallback(err) tells when; tunnelMs(bytes) says what the
// tunnel took for as many bytes (0 while unknown).
export function channelDownloadTransport(channel, http, { onFallback, tunnelMs, pace } = {}) {
  let useHttp = false;
  let previous = Promise.resolve(); // the last request on the channel
  const fallBack = (err) => { if (!useHttp) { useHttp = true; channel.close(err); onFallback?.(err); } };
  return {
    chunkSize: CHANNEL_CHUNK_SIZE,
    size: (path, options) => http.size(path, options),
    async chunk(path, start, end, options) {
      const { compression, signal } = options;
      if (!useHttp) {
        const iv = randomIV();
        try {
          const reply = channel.download(path, start, end, { iv, compression });
          const turn = previous;
          previous = reply.catch(() => {});
          const body = await watchPace(reply, tunnelMs && (() => tunnelMs(end - start)), fallBack, pace, turn);
          return { body, iv };
        } catch (err) {
          if (signal?.aborted) throw err;
          fallBack(err);
        }
      }
      return http.chunk(path, start, end, options);
    },
    close: () => channel.close(),
  };
}

export function channelUploadTransport(channel, http, { onFallback, tunnelMs, pace } = {}) {
  let useHttp = false;
  const fallBack = (err) => { if (!useHttp) { useHttp = true; channel.close(err); onFallback?.(err); } };
  return {
    chunkSize: CHANNEL_CHUNK_SIZE,
    create: (path, size, options) => http.create(path, size, options),
    offset: (id, options) => http.offset(id, options),
    abandon: (id, options) => http.abandon(id, options),
    async append(id, offset, body, options) {
      if (useHttp) return http.append(id, offset, body, options);
      const bytes = body.length ?? body.size;
      try {
        return await watchPace(channel.upload(id, offset, body, options), tunnelMs && (() => tunnelMs(bytes)),
          fallBack, pace);
      } catch (err) {
        if (err instanceof HttpError) throw err; // busy: retried like a busy PATCH
        fallBack(err);
        // The chunk may or may not have landed: a transient error makes the
        // upload ask the box for its size and go on from there, over HTTP.
        throw new TypeError(`data channel failed: ${err.message}`);
      }
    },
    close: () => channel.close(),
  };
}

// Reads of at least this many bytes are timed, and kept off the channel
// while it moves them this many times slower than the tunnel. Once the
// channel has moved one, the next goes by the tunnel to compare.
export const TIMED_READ = 256 * 1024;
const SLOWER_READS = 1.5;

// The page's channel for reading files to show them. get() never waits: it
// gives the open channel, or null while there is none, and then opens one
// for the reads that follow (unless the direct path failed this visit). A
// channel the box closed (it closes idle ones) is opened again when next
// wanted.
export class ReadChannel {
  #channel = null;
  #opening = false;
  #closed = false;
  #tail = Promise.resolve(); // the last read on the channel, settled either way
  #pace = { channel: { bytes: 0, ms: 0 }, http: { bytes: 0, ms: 0 } };

  // open(): a promise of an open FilesChannel (openFilesChannel, say).
  constructor(open) {
    this.open = open;
  }

  // The channel for a read of `bytes`, or null: that read goes by HTTP.
  get(bytes = 0) {
    const { channel, http } = this.#pace;
    if (bytes >= TIMED_READ && channel.bytes > 0 && (http.bytes === 0 || this.#slower())) return null;
    if (this.#channel && !this.#channel.broken) return this.#channel;
    this.#channel = null;
    if (!this.#opening && !this.#closed && ['untried', 'works'].includes(direct.state)) this.#connect();
    return null;
  }

  // For good (the session it was opened for ended).
  close() {
    this.#closed = true;
    this.#channel?.close();
    this.#channel = null;
  }

  // Runs ask(channel); resolves with its result and how long the channel
  // worked on it: from the end of the read before it (the channel answers
  // in order) or from now, whichever is later.
  async run(channel, ask) {
    let from = Date.now();
    this.#tail.then(() => { from = Math.max(from, Date.now()); });
    const reply = ask(channel);
    this.#tail = reply.then(() => {}, () => {});
    const result = await reply;
    return { result, ms: Date.now() - from };
  }

  // A read of `bytes` took `ms` by `way` ('channel' or 'http').
  timed(way, bytes, ms) {
    if (bytes < TIMED_READ) return;
    this.#pace[way].bytes += bytes;
    this.#pace[way].ms += Math.max(ms, 1);
  }

  #slower() {
    const { channel, http } = this.#pace;
    return channel.ms / channel.bytes > SLOWER_READS * (http.ms / http.bytes);
  }

  async #connect() {
    this.#opening = true;
    try {
      const opened = await tryDirect(() => this.open());
      if (this.#closed) opened.close();
      else this.#channel = opened;
    } catch (err) {
      directFailed(err.message); // a first try has settled on this already
    } finally {
      this.#opening = false;
    }
  }
}

// ask(channel) over the read channel when one is open (and, for a read of
// `bytes`, not slower), http() otherwise or when the channel breaks on the
// way. What the box refuses stays refused.
export async function readVia(reads, ask, http, bytes = 0) {
  const channel = reads?.get(bytes);
  if (channel) {
    try {
      const { result, ms } = await reads.run(channel, ask);
      reads.timed('channel', bytes, ms);
      return result;
    } catch (err) {
      if (!(err instanceof ChannelError)) throw err;
    }
  }
  const httpBegan = Date.now();
  const result = await http();
  reads?.timed('http', bytes, Date.now() - httpBegan);
  return result;
}
