// The grid view of a folder: one cell per entry, a thumbnail made on the box
// for each picture as it scrolls into view (a few requests in flight at
// most, the ones scrolled past dropped before they start), a placeholder by
// file type for everything else. A video the browser plays gets a poster
// frame grabbed by the browser itself (poster.js), one or two at a time
// beside the thumbnails. Cells are plain buttons; the browser skips laying
// out those off screen, so a folder of 10,000 entries stays quick.
//
// Which view a folder shows is remembered per folder in localStorage.

import { THUMB_SMALL, Limiter, UrlCache, hasThumbnail, mediaKind, mimeOf } from './media.js';
import { grabPoster, posterable } from './poster.js';

const VIEWS_KEY = 'tessora.views'; // client path -> "grid" (list is the default)
const MAX_REMEMBERED = 500;
export const THUMBS_IN_FLIGHT = 4;
// Each poster is a video element decoding frames: few at once.
export const POSTERS_IN_FLIGHT = 2;
const POSTER_TIMEOUT_MS = 30000;

export function viewOf(path) {
  try {
    return JSON.parse(localStorage.getItem(VIEWS_KEY) || '{}')[path] === 'grid' ? 'grid' : 'list';
  } catch {
    return 'list';
  }
}

export function rememberView(path, view) {
  let views = {};
  try { views = JSON.parse(localStorage.getItem(VIEWS_KEY) || '{}') || {}; } catch { /* start afresh */ }
  delete views[path];
  if (view === 'grid') views[path] = 'grid';
  const keys = Object.keys(views);
  for (const k of keys.slice(0, Math.max(0, keys.length - MAX_REMEMBERED))) delete views[k];
  localStorage.setItem(VIEWS_KEY, JSON.stringify(views));
}

export class Gallery {
  // media: BoxMedia; streams: Streams (posters of videos; none without it);
  // onOpen(item, index): a cell was chosen; onFolder(item).
  constructor(container, { media, streams, onOpen, onFolder, formatSize }) {
    this.container = container;
    this.media = media;
    this.streams = streams;
    this.onOpen = onOpen;
    this.onFolder = onFolder;
    this.formatSize = formatSize;
    this.limiter = new Limiter(THUMBS_IN_FLIGHT);
    this.posters = new Limiter(POSTERS_IN_FLIGHT);
    this.urls = new UrlCache(); // thumbnails and posters of this visit
    this.pending = new Map(); // cell -> AbortController of its thumbnail or poster
    this.observer = new IntersectionObserver((entries) => this.#seen(entries), { rootMargin: '300px 0px' });
    container.addEventListener('keydown', (e) => this.#key(e));
  }

  // Shows items (sorted as the page shows them) of the folder cwd.
  // Without thumbnails (a disk not yet unlocked), placeholders only.
  render(cwd, items, joinPath, { thumbnails = true } = {}) {
    this.#forget();
    this.cwd = cwd;
    const cells = items.map((item, index) => {
      const kind = item.kind === 'folder' ? 'folder' : mediaKind(item.name);
      const thumb = document.createElement('span');
      thumb.className = `thumb ph-${kind}`;
      thumb.setAttribute('aria-hidden', 'true');
      const name = document.createElement('span');
      name.className = 'cell-name';
      name.textContent = item.name;
      const cell = document.createElement('button');
      cell.type = 'button';
      cell.className = 'cell';
      cell.dataset.name = item.name;
      cell.dataset.kind = item.kind;
      cell.dataset.media = kind;
      cell.title = item.kind === 'folder' ? item.name : `${item.name} · ${this.formatSize(item.size)}`;
      cell.append(thumb, name);
      cell.addEventListener('click', () => (item.kind === 'folder' ? this.onFolder(item) : this.onOpen(item, index)));
      const picture = hasThumbnail(item.name);
      if (thumbnails && item.kind !== 'folder' && (picture || (kind === 'video' && this.streams && posterable(item.name)))) {
        const path = joinPath(cwd, item.name);
        cell.dataset.path = path;
        cell.dataset.size = String(item.size);
        // A poster is kept by size too: a file replaced under the same name
        // mostly changes it.
        cell.dataset.key = picture ? `${path}@${THUMB_SMALL}` : `${path}@poster@${item.size}`;
        const cached = this.urls.get(cell.dataset.key);
        if (cached) this.#show(cell, cached);
        else this.observer.observe(cell);
      }
      return cell;
    });
    this.container.replaceChildren(...cells);
  }

  // Stops every thumbnail request of the shown folder.
  #forget() {
    this.observer.disconnect();
    for (const ctl of this.pending.values()) ctl.abort();
    this.pending.clear();
  }

  hide() {
    this.#forget();
    this.container.replaceChildren();
  }

  #seen(entries) {
    for (const { target: cell, isIntersecting } of entries) {
      if (isIntersecting && !this.pending.has(cell)) this.#load(cell);
      else if (!isIntersecting && this.pending.has(cell)) {
        // Scrolled past before its turn: do not fetch it now.
        this.pending.get(cell).abort();
        this.pending.delete(cell);
      }
    }
  }

  async #load(cell) {
    const ctl = new AbortController();
    this.pending.set(cell, ctl);
    const { path, key } = cell.dataset;
    const { signal } = ctl;
    try {
      const blob = cell.dataset.media === 'video'
        ? await this.posters.run(() => this.#poster(cell, signal), signal)
        : await this.limiter.run(() => this.media.thumbnail(path, THUMB_SMALL, { signal }), signal);
      const url = this.urls.put(key, blob);
      if (!signal.aborted) this.#show(cell, url);
      this.observer.unobserve(cell);
    } catch {
      // Not a picture after all, broken, a video this browser cannot play,
      // too slow, or scrolled past: the placeholder stays.
      if (!ctl.signal.aborted) {
        this.observer.unobserve(cell);
        cell.dataset.thumb = 'none';
      }
    } finally {
      if (this.pending.get(cell) === ctl) this.pending.delete(cell);
    }
  }

  // The poster of a video cell, from the stream the player would use.
  async #poster(cell, signal) {
    const stream = await this.streams.open(cell.dataset.path, Number(cell.dataset.size), mimeOf(cell.dataset.name));
    if (!stream) throw new Error('no service worker');
    try {
      const box = cell.querySelector('.thumb').clientWidth || THUMB_SMALL;
      const cover = Math.min(THUMB_SMALL * 2, Math.ceil(box * (window.devicePixelRatio || 1)));
      return await grabPoster(stream.url, { signal, cover, timeoutMs: POSTER_TIMEOUT_MS });
    } finally {
      this.streams.close(stream);
    }
  }

  #show(cell, url) {
    const img = document.createElement('img');
    img.alt = '';
    img.decoding = 'async';
    img.src = url;
    cell.querySelector('.thumb').replaceChildren(img);
    cell.dataset.thumb = 'shown';
  }

  // Arrow keys move between cells, row by row.
  #key(event) {
    const cell = event.target.closest?.('.cell');
    if (!cell) return;
    const cells = [...this.container.children];
    const i = cells.indexOf(cell);
    const perRow = Math.max(1, Math.round(this.container.clientWidth / cell.offsetWidth));
    const step = { ArrowRight: 1, ArrowLeft: -1, ArrowDown: perRow, ArrowUp: -perRow }[event.key];
    if (!step) return;
    event.preventDefault();
    cells[Math.min(cells.length - 1, Math.max(0, i + step))]?.focus();
  }
}
