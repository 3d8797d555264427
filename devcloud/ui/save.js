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
// being assembled in memory rather than streamed to disk.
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
  const ready = new Promise((resolve, reject) => {
    channel.port1.onmessage = () => resolve();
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
  return new WritableStream({
    async write(chunk) {
      await writer.ready;
      await writer.write(chunk);
    },
    async close() {
      done();
      await writer.close();
    },
    async abort(reason) {
      done();
      await writer.abort(reason);
    },
  }, { highWaterMark: 1 });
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
