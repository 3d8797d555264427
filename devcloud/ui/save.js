// Where a download goes: a stream written to disk by the browser as the
// chunks arrive (through sw.js), or, where service workers are unavailable,
// a file assembled in memory and saved at the end.

let worker = null; // promise of the active service worker, or of null

// Registers sw.js; call once at start so that it is active by the first
// download.
export function prepareSaving() {
  if (!worker) {
    worker = (async () => {
      if (!('serviceWorker' in navigator) || typeof ReadableStream === 'undefined') return null;
      try {
        await navigator.serviceWorker.register(new URL('./sw.js', import.meta.url), { scope: './' });
        const reg = await Promise.race([
          navigator.serviceWorker.ready,
          new Promise((resolve) => setTimeout(() => resolve(null), 10000)),
        ]);
        return reg?.active || null;
      } catch (err) {
        console.warn('downloads will be assembled in memory:', err);
        return null;
      }
    })();
  }
  return worker;
}

// A WritableStream that saves what is written under `name`; `size` is the
// file's length if known. Closing the stream completes the file; aborting
// it fails the browser's download. Its `inMemory` tells whether the file is
// being assembled in memory rather than streamed to disk; its `fetchPiece`,
// where present, fetches a range that can be written without passing
// through the page (see streamThroughWorker).
export async function openSaveStream(name, size) {
  const sw = await prepareSaving();
  if (sw) {
    try {
      return await streamThroughWorker(sw, name, size);
    } catch (err) {
      console.warn('streaming download refused, assembling in memory:', err);
    }
  }
  return inMemory(name);
}

async function streamThroughWorker(sw, name, size) {
  const id = crypto.randomUUID();
  // One chunk queued on each side: the rest of the back-pressure is the
  // browser writing to disk.
  const { readable, writable } = new TransformStream({}, { highWaterMark: 1 }, { highWaterMark: 1 });
  const channel = new MessageChannel();
  const port = channel.port1;
  const pieces = new Map(); // piece number -> its answer's handler
  let nextPiece = 1;
  // A worker of an older page answers "ready" and fetches nothing itself, or
  // "ready, with pieces" and takes no bytes handed over.
  let fetches = false;
  let takes = false;
  const ready = new Promise((resolve, reject) => {
    port.onmessage = (event) => {
      if (['ready', 'ready, with pieces', 'ready, with pieces and puts'].includes(event.data)) {
        fetches = event.data !== 'ready';
        takes = event.data === 'ready, with pieces and puts';
        return resolve();
      }
      const settle = pieces.get(event.data?.piece);
      pieces.delete(event.data?.piece);
      settle?.(event.data);
    };
    setTimeout(() => reject(new Error('the download helper did not answer')), 5000);
  });
  sw.postMessage({ type: 'save', id, name, size, stream: readable }, [readable, channel.port2]);
  await ready;

  const frame = document.createElement('iframe');
  frame.hidden = true;
  frame.src = new URL(`./_save/${encodeURIComponent(id)}`, import.meta.url).toString();
  document.body.append(frame);
  const ping = setInterval(() => sw.postMessage({ type: 'ping' }), 10000);
  const done = () => {
    clearInterval(ping);
    // Let the browser finish taking the file before the frame goes.
    setTimeout(() => frame.remove(), 60000);
  };
  const writer = writable.getWriter();
  // Resolves with {piece, size} once the worker holds `bytes` as a piece. The
  // buffer is moved, where a chunk written to the stream would be copied.
  const hand = (bytes) => new Promise((resolve, reject) => {
    const piece = nextPiece++;
    pieces.set(piece, ({ size, error }) => (error === undefined ? resolve({ piece, size }) : reject(new Error(error))));
    port.postMessage({ type: 'put', piece, bytes }, [bytes.buffer]);
  });
  const stream = new WritableStream({
    async write(chunk) {
      if (takes && chunk instanceof Uint8Array && chunk.byteLength >= HAND_OVER_SIZE && ownsBuffer(chunk)) {
        chunk = await hand(chunk);
      }
      await writer.ready;
      await writer.write(chunk);
    },
    async close() {
      done();
      await writer.close();
    },
    async abort(reason) {
      done();
      port.postMessage({ type: 'drop-all' });
      await writer.abort(reason);
    },
  }, { highWaterMark: 1 });
  // fetch() for a GET whose reply is to be written to this stream: the
  // worker fetches it and keeps the bytes. Resolves, once the whole reply is
  // in, with {status, text(), piece}, where piece ({piece, size}) is what to
  // write; rejects as fetch would (a TypeError when the connection fails,
  // the signal's reason when it fires).
  if (fetches) stream.fetchPiece = (url, { headers, signal } = {}) => new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(signal.reason);
    const piece = nextPiece++;
    const onAbort = () => {
      pieces.delete(piece);
      port.postMessage({ type: 'drop', piece });
      reject(signal.reason);
    };
    signal?.addEventListener('abort', onAbort, { once: true });
    pieces.set(piece, ({ status, size, text, error, name }) => {
      signal?.removeEventListener('abort', onAbort);
      if (error !== undefined) return reject(name === 'TypeError' ? new TypeError(error) : new DOMException(error, name));
      resolve({ status, text: async () => text ?? '', piece: size === undefined ? null : { piece, size } });
    });
    port.postMessage({ type: 'fetch', piece, url, headers });
  });
  return stream;
}

// Bytes written from this size on are handed to the worker rather than
// copied to it; the writer must not touch them afterwards.
const HAND_OVER_SIZE = 256 << 10;

function ownsBuffer(bytes) {
  return bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength;
}

function inMemory(name) {
  const parts = [];
  const stream = new WritableStream({
    write(chunk) { parts.push(chunk); },
    close() {
      const url = URL.createObjectURL(new Blob(parts));
      const link = Object.assign(document.createElement('a'), { href: url, download: name });
      document.body.append(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(url), 60000);
    },
  });
  stream.inMemory = true;
  return stream;
}
