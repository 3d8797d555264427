// The service worker's part of streaming playback (imported by sw.js).
//
// The page sets a <video> or <audio> element's source to
// ./_media/<id>?size=<bytes>&type=<mime>, for an id it knows. The element then
// asks for byte ranges; each is answered 206 with at most PIECE bytes, which
// the page fetches from the box and decodes (in its codec's workers when the
// disk has a password) on request. A seek asks for a range in the middle,
// so only what is played is fetched.

const PIECE = 2 * 1024 * 1024;

function askPage(client, message) {
  return new Promise((resolve, reject) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = (e) => (e.data?.bytes ? resolve(e.data.bytes) : reject(new Error(e.data?.error || 'no bytes')));
    client.postMessage(message, [channel.port2]);
  });
}

async function answerRange(request, id, size, mime, clientId) {
  const m = /^bytes=(\d+)-(\d*)$/.exec(request.headers.get('Range') || 'bytes=0-');
  const start = m ? Number(m[1]) : 0;
  if (!m || start >= size) {
    return new Response(null, { status: 416, headers: { 'Content-Range': `bytes */${size}` } });
  }
  const last = m[2] ? Math.min(Number(m[2]), size - 1) : size - 1;
  const end = Math.min(last + 1, start + PIECE);
  const client = clientId && await self.clients.get(clientId);
  if (!client) return new Response(null, { status: 410 });
  try {
    const bytes = await askPage(client, { type: 'media-range', id, start, end });
    return new Response(bytes, {
      status: 206,
      headers: {
        'Content-Type': mime,
        'Content-Range': `bytes ${start}-${start + bytes.byteLength - 1}/${size}`,
        'Content-Length': String(bytes.byteLength),
        'Accept-Ranges': 'bytes',
        'Cache-Control': 'no-store',
      },
    });
  } catch {
    return new Response(null, { status: 502 });
  }
}

self.addEventListener('fetch', (event) => {
  const url = new URL(event.request.url);
  if (url.origin !== self.location.origin) return;
  const m = /\/_media\/([^/]+)$/.exec(url.pathname);
  if (!m) return;
  const size = Number(url.searchParams.get('size'));
  if (!Number.isSafeInteger(size) || size < 0) {
    event.respondWith(new Response(null, { status: 404 }));
    return;
  }
  const mime = url.searchParams.get('type') || 'application/octet-stream';
  event.respondWith(answerRange(event.request, decodeURIComponent(m[1]), size, mime, event.clientId));
});
