// Long transfers between the browser and the box, chunk by chunk, with
// retries that survive a tunnel restart in the middle.
//
// Uploads never resend a chunk blindly: the box appends whatever arrives, so
// after a failed PATCH the client asks the box (HEAD) how many bytes it holds
// and carries on from there. A PATCH whose reply was lost is then not sent
// twice, and one that broke off halfway is completed from the right byte.

import { decodeChunk, encodeChunk, randomIV, GZIP } from './codec.js';
import { HttpError } from './api.js';

// Below the box's default chunk limit (10 MiB) with room for gzip and cipher
// overhead on incompressible data.
export const DEFAULT_CHUNK_SIZE = 4 * 1024 * 1024;

export const DEFAULT_RETRY = { retries: 12, baseDelayMs: 250, maxDelayMs: 5000 };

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

export function sleep(ms, signal) {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(signal.reason);
    const t = setTimeout(() => { signal?.removeEventListener('abort', onAbort); resolve(); }, ms);
    function onAbort() { clearTimeout(t); reject(signal.reason); }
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

async function readSlice(source, start, end) {
  if (source instanceof Uint8Array) return source.subarray(start, end);
  return new Uint8Array(await source.slice(start, end).arrayBuffer()); // Blob or File
}

function sourceSize(source) {
  return source instanceof Uint8Array ? source.length : source.size;
}

// Downloads a file as a Blob. Each chunk is asked for with a fresh IV and
// decoded here; progress(done, total) follows the plain bytes.
export async function downloadFile(api, path, {
  password = '', chunkSize = DEFAULT_CHUNK_SIZE, compression = GZIP, retry = DEFAULT_RETRY,
  signal, onProgress, onRetry,
} = {}) {
  const opts = { retry, signal, onRetry };
  const total = await withRetry(() => api.fileSize(path, { signal }), opts);
  const parts = [];
  onProgress?.(0, total);
  for (let start = 0; start < total; ) {
    const end = Math.min(total, start + chunkSize);
    const plain = await withRetry(async () => {
      const iv = randomIV();
      const body = await api.downloadChunk(path, start, end, { iv, compression, signal });
      return decodeChunk(body, { password, compression, iv });
    }, opts);
    // A file that shrank while being read ends the download early; one that
    // grew is read up to the size it had at the start.
    if (plain.length === 0) break;
    if (plain.length > end - start) throw new Error(`chunk at ${start} is longer than asked for`);
    parts.push(plain);
    start += plain.length;
    onProgress?.(start, total);
  }
  return new Blob(parts);
}

// Uploads bytes (Uint8Array, Blob or File) to a client path by the box's tus
// dialect and resolves once the box holds all of them.
export async function uploadFile(api, path, source, {
  password = '', chunkSize = DEFAULT_CHUNK_SIZE, compression = GZIP, retry = DEFAULT_RETRY,
  signal, onProgress, onRetry,
} = {}) {
  const total = sourceSize(source);
  const opts = { retry, signal, onRetry };
  // A lost reply to the creation leaves an unused upload behind on the box;
  // it holds no data and the next creation for the path replaces its target.
  const id = await withRetry(() => api.createUpload(path, total, { signal }), opts);
  try {
    await sendChunks(api, id, source, total, { password, chunkSize, compression, retry, signal, onProgress, onRetry });
  } catch (err) {
    // Leave no truncated file under the target's name. Best effort: the
    // connection may be what failed.
    await api.deleteUpload(id).catch(() => {});
    throw err;
  }
  return id;
}

async function sendChunks(api, id, source, total, {
  password, chunkSize, compression, retry, signal, onProgress, onRetry,
}) {
  const opts = { retry, signal, onRetry };
  let offset = 0;
  let failures = 0;
  onProgress?.(0, total);
  // An empty file still takes one chunk: the gzip of nothing is not empty and
  // makes the box create the file.
  for (let sent = false; offset < total || (total === 0 && !sent); ) {
    const end = Math.min(total, offset + chunkSize);
    const plain = await readSlice(source, offset, end);
    const { body, iv } = await encodeChunk(plain, { password, compression });
    let after;
    try {
      after = await api.patchChunk(id, offset, body, { iv, compression, signal });
    } catch (err) {
      if (!isTransient(err) || failures >= retry.retries || signal?.aborted) throw err;
      onRetry?.(err, failures);
      await sleep(backoff(failures++, retry), signal);
      // The chunk may have landed in full, in part or not at all.
      offset = (await withRetry(() => api.uploadInfo(id, { signal }), opts)).offset;
      if (offset > total) throw new Error(`upload ${id} holds ${offset} bytes, more than the ${total} sent`);
      continue;
    }
    if (after !== end) {
      throw new Error(`upload ${id} out of step: box holds ${after} bytes after the chunk ending at ${end}`);
    }
    failures = 0;
    sent = true;
    offset = after;
    onProgress?.(offset, total);
  }
}

// Follows a background task until it has ended; throws if it failed.
export async function waitForTask(api, id, { intervalMs = 300, retry = DEFAULT_RETRY, signal, onRetry } = {}) {
  for (;;) {
    const status = await withRetry(() => api.taskStatus(id, { signal }), { retry, signal, onRetry });
    if (status === 'done') return;
    if (status === 'error') throw new Error(`task ${id} failed on the box`);
    await sleep(intervalMs, signal);
  }
}

// Zips a folder on the box, waits for the zip and downloads it:
// { name, blob }.
export async function downloadFolderArchive(api, folderPath, options = {}) {
  const { retry = DEFAULT_RETRY, signal, onRetry } = options;
  // Not retried: a lost reply would leave a second archive on the box, and
  // the user can simply ask again.
  const { taskId, archivePath } = await api.archiveFolder(folderPath, { signal });
  await waitForTask(api, taskId, { intervalMs: options.intervalMs, retry, signal, onRetry });
  const blob = await downloadFile(api, archivePath, options);
  return { name: archivePath.slice(archivePath.lastIndexOf('/') + 1), blob };
}
