// What the gallery, the viewer and the player share: the kind of a file by
// its name, thumbnails made on the box (GET /thumbnail, decoded like a
// download chunk), byte ranges of a file decoded in the codec's workers,
// and the page's texts for them in English and Russian. Reads go over the
// page's read channel while one is open, through the tunnel otherwise.
//
// Nothing here touches the page's DOM.

import { CHANNEL_CHUNK_SIZE, readVia } from './channel.js';
import { randomIV, toBase64 } from './codec.js';
import { lang } from './i18n.js';
import { downloadTo, withRetry } from './transfer.js';

// The longest sides the box makes.
export const THUMB_SMALL = 256;
export const THUMB_LARGE = 1024;

const KINDS = {
  image: ['jpg', 'jpeg', 'jpe', 'png', 'webp', 'gif', 'heic', 'heif', 'avif', 'bmp', 'svg'],
  video: ['mp4', 'm4v', 'webm', 'mov', 'mkv', 'ogv', 'avi'],
  audio: ['mp3', 'm4a', 'aac', 'ogg', 'oga', 'opus', 'wav', 'flac', 'weba'],
  markdown: ['md', 'markdown'],
  text: ['txt', 'log', 'csv', 'tsv', 'json', 'xml', 'html', 'htm', 'css', 'js', 'mjs', 'ts', 'py', 'c', 'cc', 'cpp',
    'h', 'hpp', 'go', 'rs', 'java', 'sh', 'yaml', 'yml', 'toml', 'ini', 'conf', 'srt', 'vtt'],
  pdf: ['pdf'],
};
const KIND_OF_EXT = new Map(Object.entries(KINDS).flatMap(([kind, exts]) => exts.map((e) => [e, kind])));

// Pictures the box makes thumbnails of (what its decoders take).
const THUMBNAILED = new Set(['jpg', 'jpeg', 'jpe', 'png', 'webp', 'gif', 'heic', 'heif', 'avif']);
// Pictures the browser itself shows whole.
const BROWSER_SHOWS = new Set(['jpg', 'jpeg', 'jpe', 'png', 'webp', 'gif', 'avif', 'bmp']);

const MIME = {
  mp4: 'video/mp4', m4v: 'video/mp4', webm: 'video/webm', mov: 'video/quicktime', mkv: 'video/x-matroska',
  ogv: 'video/ogg', avi: 'video/x-msvideo', mp3: 'audio/mpeg', m4a: 'audio/mp4', aac: 'audio/aac', ogg: 'audio/ogg',
  oga: 'audio/ogg', opus: 'audio/ogg', wav: 'audio/wav', flac: 'audio/flac', weba: 'audio/webm',
  jpg: 'image/jpeg', jpeg: 'image/jpeg', jpe: 'image/jpeg', png: 'image/png', webp: 'image/webp', gif: 'image/gif',
  avif: 'image/avif', bmp: 'image/bmp', pdf: 'application/pdf',
};

const extOf = (name) => {
  const i = name.lastIndexOf('.');
  return i > 0 ? name.slice(i + 1).toLowerCase() : '';
};

// "image", "video", "audio", "markdown", "text", "pdf" or "other".
export function mediaKind(name) {
  return KIND_OF_EXT.get(extOf(name)) || 'other';
}
export const hasThumbnail = (name) => THUMBNAILED.has(extOf(name));
export const browserShows = (name) => BROWSER_SHOWS.has(extOf(name));
export const mimeOf = (name) => MIME[extOf(name)] || 'application/octet-stream';

// --- texts ---

const TEXTS = {
  en: {
    list: 'List', grid: 'Grid', viewAs: 'View',
    close: 'Close', previous: 'Previous', next: 'Next', download: 'Download',
    of: (i, n) => `${i} of ${n}`,
    loading: 'Loading…',
    noPreview: 'There is no preview for this file.',
    size: 'Size', type: 'Type',
    truncated: (shown) => `Only the first ${shown} are shown. Download the file to see all of it.`,
    cannotPlay: 'This browser cannot play this file. Download it to play it in another program.',
    failed: 'The file could not be loaded.',
    zoomHint: 'Double-tap or pinch to zoom',
  },
  ru: {
    list: 'Список', grid: 'Плитка', viewAs: 'Вид',
    close: 'Закрыть', previous: 'Назад', next: 'Вперёд', download: 'Скачать',
    of: (i, n) => `${i} из ${n}`,
    loading: 'Загрузка…',
    noPreview: 'Для этого файла нет предпросмотра.',
    size: 'Размер', type: 'Тип',
    truncated: (shown) => `Показаны только первые ${shown}. Скачайте файл, чтобы увидеть его целиком.`,
    cannotPlay: 'Этот браузер не может воспроизвести файл. Скачайте его, чтобы открыть в другой программе.',
    failed: 'Не удалось загрузить файл.',
    zoomHint: 'Двойное касание или щипок — увеличить',
  },
};

// In the page's language (i18n.js).
export function texts() {
  return lang === 'ru' ? TEXTS.ru : TEXTS.en;
}

// --- reading from the box ---

// How the media modules reach the box: the page hands these over.
//   api: BoxApi; codec: the page's codec (workers); password(): the disk
//   password ("" for none); reads: a ReadChannel (none: HTTP only).
export class BoxMedia {
  constructor({ api, codec, password, reads = null }) {
    this.api = api;
    this.codec = codec;
    this.password = password;
    this.reads = reads;
  }

  // The thumbnail of a picture as a JPEG Blob.
  async thumbnail(path, size, { signal } = {}) {
    return withRetry(async () => {
      const iv = randomIV();
      const compression = ''; // a JPEG does not shrink
      let body = await readVia(this.reads, (channel) => channel.thumbnail(path, size, { iv, compression }), async () => {
        const res = await this.api.request('GET', '/thumbnail', {
          signal,
          headers: {
            'x-file-path': toBase64(path),
            'X-Initialization-Vector': toBase64(iv),
            'x-thumbnail-size': String(size),
            'x-accept-encoding': compression,
          },
        });
        return new Uint8Array(await res.arrayBuffer());
      });
      const password = this.password();
      if (password) body = await this.codec.decode(body, { password, compression, iv });
      return new Blob([body], { type: 'image/jpeg' });
    }, { signal });
  }

  // The plain bytes [start, end) of a file (end cut at the file's end by the
  // box), decoded in the codec's workers when the disk has a password.
  async range(path, start, end, { signal } = {}) {
    return withRetry(async () => {
      const { body, iv } = await this.#chunk(path, start, end, { signal });
      const password = this.password();
      return password ? this.codec.decode(body, { password, compression: '', iv }) : body;
    }, { signal });
  }

  // The encoded bytes [start, end) of a file, uncompressed, and their IV.
  async #chunk(path, start, end, { signal, asBlob } = {}) {
    const iv = randomIV();
    const body = await readVia(this.reads, (channel) => channel.download(path, start, end, { iv, compression: '' }),
      () => this.api.downloadChunk(path, start, end, { iv, compression: '', signal, asBlob }), end - start);
    return { body, iv };
  }

  // The whole file as a Blob of the given type (for photos and PDFs).
  async whole(path, type, { signal } = {}) {
    const parts = [];
    const transport = {
      size: (file, options) => this.api.fileSize(file, options),
      chunk: (file, start, end, options) => this.#chunk(file, start, end, options),
    };
    await downloadTo(transport, path, () => new WritableStream({ write(c) { parts.push(c); } }),
      { password: this.password(), codec: this.codec, compression: '', chunkSize: CHANNEL_CHUNK_SIZE, signal });
    return new Blob(parts, { type });
  }

  size(path, { signal } = {}) {
    return withRetry(() => this.api.fileSize(path, { signal }), { signal });
  }
}

// Runs at most `limit` jobs at once; the rest wait in order. A job whose
// signal fires while it waits is dropped without running.
export class Limiter {
  constructor(limit) {
    this.limit = limit;
    this.running = 0;
    this.queue = [];
  }

  run(job, signal) {
    return new Promise((resolve, reject) => {
      this.queue.push({ job, signal, resolve, reject });
      this.#pump();
    });
  }

  #pump() {
    while (this.running < this.limit && this.queue.length) {
      const { job, signal, resolve, reject } = this.queue.shift();
      if (signal?.aborted) {
        reject(signal.reason ?? new DOMException('cancelled', 'AbortError'));
        continue;
      }
      this.running++;
      Promise.resolve().then(job).then(resolve, reject).finally(() => {
        this.running--;
        this.#pump();
      });
    }
  }
}

// Object URLs of thumbnails by path and size, the least recently used
// revoked past `max`.
export class UrlCache {
  constructor(max = 600) {
    this.max = max;
    this.map = new Map();
  }

  get(key) {
    const url = this.map.get(key);
    if (url) {
      this.map.delete(key);
      this.map.set(key, url);
    }
    return url;
  }

  put(key, blob) {
    const url = URL.createObjectURL(blob);
    this.map.set(key, url);
    while (this.map.size > this.max) {
      const [oldKey, oldUrl] = this.map.entries().next().value;
      this.map.delete(oldKey);
      URL.revokeObjectURL(oldUrl);
    }
    return url;
  }

  clear() {
    for (const url of this.map.values()) URL.revokeObjectURL(url);
    this.map.clear();
  }
}
