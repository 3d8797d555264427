// The page's side of streaming playback (see media-sw.js): answers the
// service worker's requests for byte ranges of a file being played with
// ranges fetched from the box.

import { prepareSaving } from './save.js';

export class Streams {
  constructor(media) {
    this.media = media;
    this.files = new Map(); // id -> client path
    this.listening = false;
  }

  // An address the page's <video>/<audio> plays the file from, or null when
  // no service worker controls the page.
  async open(path, size, mime) {
    const sw = await prepareSaving();
    if (!sw || !navigator.serviceWorker.controller) return null;
    this.#listen();
    const id = crypto.randomUUID();
    this.files.set(id, path);
    const url = new URL(`./_media/${encodeURIComponent(id)}`, import.meta.url);
    url.searchParams.set('size', String(size));
    url.searchParams.set('type', mime);
    return { id, url: url.toString() };
  }

  close(handle) {
    if (handle) this.files.delete(handle.id);
  }

  #listen() {
    if (this.listening) return;
    this.listening = true;
    navigator.serviceWorker.addEventListener('message', async (event) => {
      const { type, id, start, end } = event.data || {};
      if (type !== 'media-range') return;
      const port = event.ports[0];
      const path = this.files.get(id);
      if (!port) return;
      if (!path) return port.postMessage({ error: 'not playing' });
      try {
        const bytes = await this.media.range(path, start, end);
        const own = bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength ? bytes : bytes.slice();
        port.postMessage({ bytes: own }, [own.buffer]);
      } catch (err) {
        port.postMessage({ error: String(err?.message || err) });
      }
    });
    navigator.serviceWorker.startMessages();
  }
}
