// Long transfers between the browser and the box, chunk by chunk, with
// retries that survive a tunnel restart in the middle.
//
// The chunks travel through a transport: httpDownloadTransport and
// httpUploadTransport below speak the box's HTTP routes; another transport
// carrying the same encoded chunks (a data channel, say) fits in beside them
// by offering the same few calls.
//
// Downloads keep a small window of ranges in flight, decode them (in the
// codec's workers) as they arrive and write them in order to a stream. A
// range that lags (a lost packet on a lossy link, say) does not hold the
// others back: the ranges after it go on being fetched until twice the
// window is waiting to be written, so at most about 2 × `window` chunks are
// in memory whatever the file's size.
//
// Uploads never resend a chunk blindly: the box appends whatever arrives, so
// after a failed PATCH the client asks the box (HEAD) how many bytes it holds
// and carries on from there. A PATCH whose reply was lost is then not sent
// twice, and one that broke off halfway is completed from the right byte. The
// box takes one PATCH per upload at a time, so the window of an upload is the
// chunks read and encoded ahead of the one on the wire.

import { GZIP, inlineCodec, isGzip, randomIV, readInto } from './codec.js';
import { HttpError } from './api.js';

// Below the box's default chunk limit (10 MiB) with room for gzip and cipher
// overhead on incompressible data.
export const DEFAULT_CHUNK_SIZE = 4 * 1024 * 1024;
export const DEFAULT_DOWNLOAD_WINDOW = 4;
export const DEFAULT_UPLOAD_WINDOW = 3;

export const DEFAULT_RETRY = { retries: 12, baseDelayMs: 250, maxDelayMs: 5000 };

// How long one exchange of a transfer may take before it counts as stalled
// and is tried again: several times what its bytes should take at the pace
// so far, at least minMs; firstMs while there is no pace yet.
export const DEFAULT_STALL = { minMs: 6000, firstMs: 15000, maxMs: 120000 };

// A chunk that gzip does not bring below this share of its size is not worth
// compressing: the rest of the file goes without.
const COMPRESSION_PAYS = 0.9;

// Statuses that a tunnel or a busy box gives while it cannot serve the request
// right now. 409 is the box refusing a second PATCH for an upload whose
// previous one is still running.
const TRANSIENT_STATUSES = new Set([408, 409, 425, 429, 502, 503, 504]);

export function isTransient(err) {
  if (err instanceof HttpError) return TRANSIENT_STATUSES.has(err.status);
  if (err && err.name === 'AbortError') return false; // cancelled by the user
  // fetch rejects with a TypeError when the connection fails or drops, and
  // with a TimeoutError when our own per-request limit fires.
  return err instanceof TypeError || (err && err.name === 'TimeoutError');
}

function abortReason(signal) {
  return signal.reason ?? new DOMException('cancelled', 'AbortError');
}

export function sleep(ms, signal) {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(abortReason(signal));
    const t = setTimeout(() => { signal?.removeEventListener('abort', onAbort); resolve(); }, ms);
    function onAbort() { clearTimeout(t); reject(abortReason(signal)); }
    signal?.addEventListener('abort', onAbort, { once: true });
  });
}

function backoff(attempt, { baseDelayMs, maxDelayMs }) {
  return Math.min(maxDelayMs, baseDelayMs * 2 ** attempt);
}

// Runs op() until it succeeds or fails with a lasting error. `onRetry(err,
// attempt)` is told about each failure that is retried.
export async function withRetry(op, { retry = DEFAULT_RETRY, signal, onRetry } = {}) {
  for (let attempt = 0; ; attempt++) {
    try {
      return await op();
    } catch (err) {
      if (!isTransient(err) || attempt >= retry.retries || signal?.aborted) throw err;
      onRetry?.(err, attempt);
      await sleep(backoff(attempt, retry), signal);
    }
  }
}

// The pace of one transfer, which bounds each of its exchanges. A request
// that stops moving (a tunnel stream that died without closing, a box that
// went away mid-reply) then fails within seconds, as a TimeoutError, and is
// retried like a dropped connection. Each stall in a row doubles the bound,
// so that a link slower than it looked still gets through.
class Pace {
  constructor(stall) {
    this.stall = stall;
    this.t0 = Date.now();
    this.bytes = 0;
    this.strikes = 0;
  }

  moved(n) {
    this.bytes += n;
    this.strikes = 0;
  }

  // A signal that fires when an exchange of `bytes` has stalled, or when
  // `signal` does.
  signal(bytes, signal) {
    const { minMs, firstMs, maxMs } = this.stall;
    const secs = Math.max(0.001, (Date.now() - this.t0) / 1000);
    let ms = minMs;
    if (this.bytes > 0) ms = Math.max(minMs, (4000 * bytes) / (this.bytes / secs));
    else if (bytes > 0) ms = firstMs;
    const timeout = AbortSignal.timeout(Math.ceil(Math.min(maxMs, ms * 2 ** this.strikes)));
    return signal ? AbortSignal.any([signal, timeout]) : timeout;
  }

  // onRetry for withRetry, counting stalls.
  retried(onRetry) {
    return (err, attempt) => {
      if (err?.name === 'TimeoutError') this.strikes = Math.min(this.strikes + 1, 5);
      onRetry?.(err, attempt);
    };
  }
}

// Pause switch of a transfer: while paused, no new chunk is started; the
// ones on the wire finish.
export class Gate {
  #paused = false;
  #waiters = [];

  get paused() { return this.#paused; }

  pause() { this.#paused = true; }

  resume() {
    this.#paused = false;
    for (const wake of this.#waiters.splice(0)) wake();
  }

  // Resolves at once unless paused; rejects when the signal fires.
  wait(signal) {
    if (signal?.aborted) return Promise.reject(abortReason(signal));
    if (!this.#paused) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const onAbort = () => reject(abortReason(signal));
      signal?.addEventListener('abort', onAbort, { once: true });
      this.#waiters.push(() => { signal?.removeEventListener('abort', onAbort); resolve(); });
    });
  }
}

// --- transports ---

// Downloads over the box's HTTP routes: size() by HEAD /download, chunk() by
// GET /download with a fresh IV.
export function httpDownloadTransport(api) {
  return {
    size: (path, { signal } = {}) => api.fileSize(path, { signal }),
    async chunk(path, start, end, { compression, signal, asBlob, fetchPiece, into }) {
      const iv = randomIV();
      const body = await api.downloadChunk(path, start, end, { iv, compression, signal, asBlob, fetchPiece, into });
      return { body, iv };
    },
  };
}

// Uploads over the box's tus routes.
export function httpUploadTransport(api) {
  return {
    create: (path, size, { signal } = {}) => api.createUpload(path, size, { signal }),
    offset: async (id, { signal } = {}) => (await api.uploadInfo(id, { signal })).offset,
    append: (id, offset, body, options) => api.patchChunk(id, offset, body, options),
    abandon: (id, { signal } = {}) => api.deleteUpload(id, { signal }),
  };
}

// --- downloads ---

// Bytes, a Blob, or a piece that the sink fetched itself ({piece, size}).
const byteSize = (chunk) => (chunk instanceof Uint8Array ? chunk.length : chunk.size);

// Downloads a file into the stream that openSink(size) gives (a
// WritableStream: a file being saved, say) and resolves with the size once
// the stream is closed. progress(done, total) follows the bytes written.
export async function downloadTo(transport, path, openSink, {
  password = '', chunkSize = DEFAULT_CHUNK_SIZE, compression = GZIP, window = DEFAULT_DOWNLOAD_WINDOW,
  codec = inlineCodec, retry = DEFAULT_RETRY, stall = DEFAULT_STALL, signal, gate, onProgress, onRetry,
} = {}) {
  const pace = new Pace(stall);
  const opts = { retry, signal, onRetry: pace.retried(onRetry) };
  const total = await withRetry(() => transport.size(path, { signal: pace.signal(0, signal) }), opts);
  const sink = await openSink(total);
  const writer = sink.getWriter();
  try {
    // The first chunk goes alone and tells whether compression pays.
    let compress = isGzip(compression);
    let probed = !compress;
    // Buffers that chunks to decode are read into, used again once decoded:
    // room for a chunk with its salt, padding or gzip framing.
    const spare = [];
    const spareSize = chunkSize + (64 << 10);
    const release = (bytes) => {
      if (bytes.buffer.byteLength >= spareSize && spare.length < 2 * window) spare.push(new Uint8Array(bytes.buffer));
    };
    const fetchChunk = (start, end, wanted) => withRetry(async () => {
      await gate?.wait(signal);
      // Nothing to decode: the chunk may stay a Blob, out of the page's memory,
      // or be fetched by the sink itself.
      const asIs = !password && !wanted;
      const into = asIs ? undefined : spare.pop() || new Uint8Array(spareSize);
      const { body, iv } = await transport.chunk(path, start, end, {
        compression: wanted, signal: pace.signal((end - start) * window, signal), asBlob: asIs,
        fetchPiece: asIs ? sink.fetchPiece : undefined, into,
      });
      if (into?.byteLength) spare.push(into); // not read into: the data channel brings its own bytes
      const encodedSize = byteSize(body);
      const plain = asIs ? body : await codec.decode(body, { password, compression: wanted, iv, release });
      return { plain, encodedSize };
    }, opts);

    const inFlight = []; // fetched or being fetched, in the file's order
    let fetching = 0;
    let fetchEnded = () => {};
    let next = 0;
    let written = 0;
    const fetchMore = () => {
      while (next < total && (probed ? fetching < window && inFlight.length < 2 * window : inFlight.length < 1)) {
        const end = Math.min(total, next + chunkSize);
        const job = fetchChunk(next, end, compress ? compression : '');
        fetching++;
        job.catch(() => {}).finally(() => { fetching--; fetchEnded(); }); // awaited in order below
        inFlight.push({ start: next, end, job, gzip: compress });
        next = end;
      }
    };
    onProgress?.(0, total);
    while (written < total) {
      fetchMore();
      const { start, end, job, gzip } = inFlight[0];
      // Until the next range to write is in, each range that ends makes room
      // for another.
      const headDone = job.then(() => true, () => true);
      while (!await Promise.race([headDone, new Promise((resolve) => { fetchEnded = () => resolve(false); })])) {
        fetchMore();
      }
      inFlight.shift();
      const { plain, encodedSize } = await job;
      if (byteSize(plain) !== end - start) {
        throw new Error(`the file changed on the box while it was read (chunk at ${start})`);
      }
      if (!probed) {
        probed = true;
        if (gzip && encodedSize > COMPRESSION_PAYS * byteSize(plain)) compress = false;
      }
      await writer.ready;
      await writer.write(plain);
      pace.moved(end - start);
      written = end;
      onProgress?.(written, total);
    }
    await writer.close();
  } catch (err) {
    await writer.abort(err).catch(() => {});
    throw err;
  }
  return total;
}

// --- uploads ---

async function readSlice(source, start, end) {
  if (source instanceof Uint8Array) return source.subarray(start, end);
  return new Uint8Array(await source.slice(start, end).arrayBuffer()); // Blob or File
}

function sourceSize(source) {
  return source instanceof Uint8Array ? source.length : source.size;
}

// Uploads bytes (Uint8Array, Blob or File) to a client path and resolves
// with the upload id once the box holds all of them. With `id`, goes on with
// that upload from where the box has got to (after a pause or a reload);
// otherwise creates one and tells onCreated(id) before the first chunk. A
// cancelled (signal) or failed upload is abandoned on the box, so no partial
// file stays behind under the target's name.
export async function uploadTo(transport, path, source, {
  id = null, password = '', chunkSize = DEFAULT_CHUNK_SIZE, compression = GZIP, window = DEFAULT_UPLOAD_WINDOW,
  codec = inlineCodec, retry = DEFAULT_RETRY, stall = DEFAULT_STALL, signal, gate, onProgress, onRetry, onCreated,
} = {}) {
  const total = sourceSize(source);
  const pace = new Pace(stall);
  onRetry = pace.retried(onRetry);
  const opts = { retry, signal, onRetry };
  const resumed = Boolean(id);
  if (!id) {
    // A lost reply to the creation leaves an unused upload behind on the box;
    // it holds no data and the next creation for the path replaces its target.
    id = await withRetry(() => transport.create(path, total, { signal: pace.signal(0, signal) }), opts);
    onCreated?.(id);
  }
  try {
    await sendChunks(transport, id, source, total, {
      resumed, password, chunkSize, compression, window, codec, retry, pace, signal, gate, onProgress, onRetry,
    });
  } catch (err) {
    // Best effort: the connection may be what failed.
    await transport.abandon(id).catch(() => {});
    throw err;
  }
  return id;
}

async function sendChunks(transport, id, source, total, {
  resumed, password, chunkSize, compression, window, codec, retry, pace, signal, gate, onProgress, onRetry,
}) {
  const opts = { retry, signal, onRetry };
  const askOffset = () => withRetry(() => transport.offset(id, { signal: pace.signal(0, signal) }), opts);
  let offset = resumed && total > 0 ? await askOffset() : 0;
  if (offset > total) throw new Error(`upload ${id} holds ${offset} bytes, more than the ${total} to send`);

  // Chunks read and encoded ahead, in order, the first one next to send.
  let compress = isGzip(compression);
  let ahead = [];
  let nextStart = offset;
  const spare = []; // buffers of chunkSize bytes that reads may reuse
  const fill = () => {
    // An empty file still takes one chunk: the gzip of nothing is not empty
    // and makes the box create the file.
    while (ahead.length < window && (nextStart < total || (total === 0 && ahead.length === 0))) {
      const start = nextStart;
      const end = Math.min(total, start + chunkSize);
      const wanted = compress || total === 0 ? compression || GZIP : '';
      const job = (async () => {
        // Nothing to encode: the slice goes as it is, and the browser reads it
        // from the file without a copy passing through the page.
        if (!password && !wanted && source instanceof Blob) {
          return { body: source.slice(start, end), iv: randomIV(), compression: '' };
        }
        // A whole chunk of a file is read into a buffer an earlier chunk was read into.
        const pooled = source instanceof Blob && end - start === chunkSize;
        const plain = pooled
          ? await readInto(source.slice(start, end).stream(), spare.pop() || new Uint8Array(chunkSize), chunkSize)
          : await readSlice(source, start, end);
        if (plain.length !== end - start) throw new Error('the file got shorter while it was read');
        const release = pooled ? (bytes) => spare.push(new Uint8Array(bytes.buffer)) : undefined;
        const { body, iv, packedSize } = await codec.encode(plain, { password, compression: wanted, asBlob: true, release });
        if (isGzip(wanted) && packedSize > COMPRESSION_PAYS * (end - start)) compress = false;
        return { body, iv, compression: wanted };
      })();
      job.catch(() => {}); // awaited in order below
      ahead.push({ start, end, job });
      nextStart = end;
      if (total === 0) break;
    }
  };

  let failures = 0;
  onProgress?.(offset, total);
  for (let sent = false; offset < total || (total === 0 && !sent); ) {
    await gate?.wait(signal);
    if (signal?.aborted) throw abortReason(signal);
    fill();
    const { end, job } = ahead[0];
    const { body, iv, compression: used } = await job;
    let after;
    try {
      // Not cut off by the signal: a chunk on the wire is let finish, so that
      // abandoning the upload afterwards leaves nothing behind. A stalled one
      // is cut off, and the box asked below what it holds.
      after = await transport.append(id, offset, body, {
        iv, compression: used, signal: pace.signal(end - offset, null),
      });
    } catch (err) {
      if (!isTransient(err) || failures >= retry.retries || signal?.aborted) throw err;
      onRetry?.(err, failures);
      await sleep(backoff(failures++, retry), signal);
      // The chunk may have landed in full, in part or not at all.
      const now = await askOffset();
      if (now > total) throw new Error(`upload ${id} holds ${now} bytes, more than the ${total} sent`);
      if (now !== offset) {
        ahead = [];
        nextStart = now;
        offset = now;
      }
      continue;
    }
    if (after !== end) {
      throw new Error(`upload ${id} out of step: box holds ${after} bytes after the chunk ending at ${end}`);
    }
    ahead.shift();
    failures = 0;
    sent = true;
    pace.moved(after - offset);
    offset = after;
    onProgress?.(offset, total);
  }
}

// --- tasks and archives ---

// Follows a background task until it has ended; throws if it failed.
export async function waitForTask(api, id, { intervalMs = 300, retry = DEFAULT_RETRY, signal, onRetry } = {}) {
  for (;;) {
    const status = await withRetry(() => api.taskStatus(id, { signal }), { retry, signal, onRetry });
    if (status === 'done') return;
    if (status === 'error') throw new Error(`task ${id} failed on the box`);
    await sleep(intervalMs, signal);
  }
}

// Zips a folder on the box and waits for the zip: { name, path } of the
// archive, to be downloaded like any file.
export async function archiveFolder(api, folderPath, { intervalMs, retry = DEFAULT_RETRY, signal, onRetry } = {}) {
  // Not retried: a lost reply would leave a second archive on the box, and
  // the user can simply ask again.
  const { taskId, archivePath } = await api.archiveFolder(folderPath, { signal });
  await waitForTask(api, taskId, { intervalMs, retry, signal, onRetry });
  return { name: archivePath.slice(archivePath.lastIndexOf('/') + 1), path: archivePath };
}
