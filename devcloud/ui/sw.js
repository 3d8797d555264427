// Service worker that turns a stream from the page into a file download, so
// that a file larger than the browser's memory can be saved as it arrives.
//
// The page posts {type: "save", id, name, size, stream} (the stream moved,
// not copied) and then opens ./_save/<id> in a hidden frame; the answer
// carries the stream with Content-Disposition: attachment, so the browser
// writes it to disk, pulling chunks only as fast as it writes them.

const waiting = new Map(); // id -> { stream, name, size }

// Streaming playback: ranges of a file for <video> and <audio>.
importScripts('./media-sw.js');

self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));

self.addEventListener('message', (event) => {
  const { type, id, name, size, stream } = event.data || {};
  if (type === 'save' && typeof id === 'string' && stream instanceof ReadableStream) {
    waiting.set(id, { stream, name: String(name || 'download'), size });
    event.ports[0]?.postMessage('ready');
  }
  // {type: "ping"} only keeps the worker awake during a long download.
});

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
  // Chunks come as bytes or as Blobs; a response body takes bytes only.
  const bytes = entry.stream.pipeThrough(new TransformStream({
    async transform(chunk, out) {
      out.enqueue(chunk instanceof Blob ? new Uint8Array(await chunk.arrayBuffer()) : chunk);
    },
  }));
  event.respondWith(new Response(bytes, { headers }));
});
