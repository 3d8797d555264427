// Service worker that turns a stream from the page into a file download, so
// that a file larger than the browser's memory can be saved as it arrives.
//
// The page posts {type: "save", id, name, size, stream} (the stream moved,
// not copied) and then opens ./_save/<id> in a hidden frame; the answer
// carries the stream with Content-Disposition: attachment, so the browser
// writes it to disk, pulling chunks only as fast as it writes them.
//
// Besides bytes and Blobs, the page may write {piece: n}: a range that this
// worker fetched for it over the port of the "save" message (answered
// "ready, with pieces and puts"; an older worker said "ready, with pieces"
// and took no puts, or "ready" and fetched nothing). The page sends
// {type: "fetch", piece, url, headers} and hears back, once the whole reply
// is here, {piece, status, size} (or {piece, status, text} for a refusal,
// {piece, error, name} for a failure); {type: "drop", piece} forgets one. A
// range fetched here goes from the network to the file without the two
// copies that a Blob fetched by the page costs on its way here. The page may
// also hand over bytes it decoded, {type: "put", piece, bytes} (the buffer
// moved), answered {piece, status, size} once held: a chunk written to the
// stream would be copied on the way.

const waiting = new Map(); // id -> { stream, name, size, pieces }

// Streaming playback: ranges of a file for <video> and <audio>.
importScripts('./media-sw.js');

self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));

self.addEventListener('message', (event) => {
  const { type, id, name, size, stream } = event.data || {};
  if (type === 'save' && typeof id === 'string' && stream instanceof ReadableStream) {
    const entry = { stream, name: String(name || 'download'), size, pieces: new Map() };
    waiting.set(id, entry);
    const port = event.ports[0];
    if (port) port.onmessage = (e) => onPieceMessage(entry, port, e.data || {});
    port?.postMessage('ready, with pieces and puts');
  }
  // {type: "ping"} only keeps the worker awake during a long download.
});

// A piece: the reply's bytes as they came, or the reason there are none.
async function onPieceMessage(entry, port, { type, piece, url, headers, bytes }) {
  if (type === 'drop') {
    entry.pieces.get(piece)?.abort.abort();
    entry.pieces.delete(piece);
    return;
  }
  if (type === 'drop-all') {
    for (const p of entry.pieces.values()) p.abort.abort();
    entry.pieces.clear();
    return;
  }
  if (type === 'put') {
    if (!(bytes instanceof Uint8Array)) return port.postMessage({ piece, error: 'a piece without bytes' });
    entry.pieces.set(piece, { abort: new AbortController(), chunks: [bytes] });
    port.postMessage({ piece, status: 200, size: bytes.length });
    return;
  }
  if (type !== 'fetch') return;
  const held = { abort: new AbortController(), chunks: [] };
  entry.pieces.set(piece, held);
  try {
    const res = await fetch(url, { headers, cache: 'no-store', signal: held.abort.signal });
    if (!res.ok) {
      entry.pieces.delete(piece);
      port.postMessage({ piece, status: res.status, text: (await res.text().catch(() => '')).slice(0, 200) });
      return;
    }
    let size = 0;
    const reader = res.body.getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      held.chunks.push(value);
      size += value.length;
    }
    if (entry.pieces.get(piece) === held) port.postMessage({ piece, status: res.status, size });
  } catch (err) {
    entry.pieces.delete(piece);
    port.postMessage({ piece, error: err?.message || String(err), name: err?.name || 'TypeError' });
  }
}

// RFC 6266 form that carries any name, with a plain fallback for old readers.
function disposition(name) {
  const plain = name.replace(/[^\x20-\x7e]|["\\]/g, '_');
  return `attachment; filename="${plain}"; filename*=UTF-8''${encodeURIComponent(name)}`;
}

self.addEventListener('fetch', (event) => {
  const url = new URL(event.request.url);
  if (url.origin !== self.location.origin) return;
  const m = /\/_save\/([^/]+)$/.exec(url.pathname);
  if (!m) return;
  const entry = waiting.get(decodeURIComponent(m[1]));
  if (!entry) {
    event.respondWith(new Response('This download is no longer available.', { status: 404 }));
    return;
  }
  waiting.delete(decodeURIComponent(m[1]));
  const headers = {
    'Content-Type': 'application/octet-stream',
    'Content-Disposition': disposition(entry.name),
    'Cache-Control': 'no-store',
    'X-Content-Type-Options': 'nosniff',
  };
  if (Number.isSafeInteger(entry.size) && entry.size >= 0) headers['Content-Length'] = String(entry.size);
  // Chunks come as bytes, Blobs or pieces; a response body takes bytes only.
  const bytes = entry.stream.pipeThrough(new TransformStream({
    async transform(chunk, out) {
      if (chunk instanceof Blob) {
        out.enqueue(new Uint8Array(await chunk.arrayBuffer()));
      } else if (chunk instanceof Uint8Array) {
        out.enqueue(chunk);
      } else {
        const held = entry.pieces.get(chunk?.piece);
        if (!held) throw new Error('a piece of the download is missing');
        entry.pieces.delete(chunk.piece);
        for (const part of held.chunks) out.enqueue(part);
      }
    },
  }));
  event.respondWith(new Response(bytes, { headers }));
});
