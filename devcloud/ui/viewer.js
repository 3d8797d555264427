// The viewer: a file of the folder over the whole page. Photos fill the
// screen (the box's 1024-px thumbnail at once, the photo itself when it has
// come) with next and previous by arrow keys, swipe and buttons, zoom by
// pinch, double-tap or double-click and the wheel, and the next photo
// fetched ahead. Video and audio play while they download (stream.js).
// Text and Markdown are shown as text, never as HTML; a PDF opens in the
// browser's own viewer from a Blob; anything else shows its details and a
// Download button.

import { THUMB_LARGE, UrlCache, browserShows, hasThumbnail, mediaKind, mimeOf } from './media.js';

const TEXT_LIMIT = 1024 * 1024; // bytes of a text file shown
const WHOLE_PHOTO_LIMIT = 40 * 1024 * 1024; // larger photos stay at the thumbnail
const PDF_LIMIT = 200 * 1024 * 1024;
const SWIPE_PX = 50;
const MAX_ZOOM = 8;

function el(tag, props = {}, ...children) {
  const node = Object.assign(document.createElement(tag), props);
  node.append(...children.filter((c) => c !== null && c !== undefined));
  return node;
}

export class Viewer {
  // media: BoxMedia; streams: Streams; onDownload(path); joinPath(dir, name);
  // t: texts; formatSize(n).
  constructor({ media, streams, onDownload, joinPath, t, formatSize }) {
    Object.assign(this, { media, streams, onDownload, joinPath, t, formatSize });
    this.large = new UrlCache(24); // 1024-px thumbnails and whole photos, by key
    this.#build();
  }

  #build() {
    const t = this.t;
    this.title = el('span', { className: 'v-title' });
    this.counter = el('span', { className: 'v-counter' });
    this.downloadButton = el('button', { type: 'button', className: 'v-download', textContent: t.download });
    this.closeButton = el('button', { type: 'button', className: 'v-close', textContent: '✕', title: t.close });
    this.closeButton.setAttribute('aria-label', t.close);
    this.prevButton = el('button', { type: 'button', className: 'v-prev', textContent: '‹', title: t.previous });
    this.prevButton.setAttribute('aria-label', t.previous);
    this.nextButton = el('button', { type: 'button', className: 'v-next', textContent: '›', title: t.next });
    this.nextButton.setAttribute('aria-label', t.next);
    this.stage = el('div', { className: 'v-stage' });
    this.root = el('div', { id: 'viewer', hidden: true, tabIndex: -1 },
      el('div', { className: 'v-bar' }, this.title, this.counter, this.downloadButton, this.closeButton),
      this.stage, this.prevButton, this.nextButton);
    this.root.setAttribute('role', 'dialog');
    this.root.setAttribute('aria-modal', 'true');
    document.body.append(this.root);

    this.closeButton.addEventListener('click', () => this.close());
    this.prevButton.addEventListener('click', () => this.step(-1));
    this.nextButton.addEventListener('click', () => this.step(1));
    this.downloadButton.addEventListener('click', () => this.onDownload(this.#path(this.index)));
    this.root.addEventListener('keydown', (e) => this.#key(e));
    this.#gestures();
  }

  get isOpen() { return !this.root.hidden; }

  // files: the folder's files in the order shown; index: the one to show.
  open(cwd, files, index) {
    this.cwd = cwd;
    this.files = files;
    this.lastFocus = document.activeElement;
    this.root.hidden = false;
    document.body.classList.add('viewing');
    this.#show(index);
    this.root.focus();
  }

  close() {
    if (!this.isOpen) return;
    this.#clear();
    this.root.hidden = true;
    document.body.classList.remove('viewing');
    this.lastFocus?.focus?.();
  }

  step(delta) {
    const i = this.index + delta;
    if (i >= 0 && i < this.files.length) this.#show(i);
  }

  #path(i) { return this.joinPath(this.cwd, this.files[i].name); }

  #clear() {
    this.loading?.abort();
    this.loading = null;
    this.streams.close(this.stream);
    this.stream = null;
    if (this.ownUrl) URL.revokeObjectURL(this.ownUrl);
    this.ownUrl = null;
    for (const m of this.stage.querySelectorAll('video, audio')) {
      m.pause();
      m.removeAttribute('src');
      m.load();
    }
    this.stage.replaceChildren();
    this.img = null;
    this.zoom = { scale: 1, x: 0, y: 0 };
  }

  #show(index) {
    this.#clear();
    this.index = index;
    const file = this.files[index];
    const kind = mediaKind(file.name);
    this.root.dataset.kind = kind;
    this.root.dataset.name = file.name;
    this.title.textContent = file.name;
    this.counter.textContent = this.t.of(index + 1, this.files.length);
    this.prevButton.disabled = index === 0;
    this.nextButton.disabled = index === this.files.length - 1;
    this.loading = new AbortController();
    const { signal } = this.loading;
    const path = this.#path(index);
    const shown = {
      image: () => this.#photo(path, file, signal),
      video: () => this.#play('video', path, file),
      audio: () => this.#play('audio', path, file),
      text: () => this.#text(path, file, signal),
      markdown: () => this.#text(path, file, signal),
      pdf: () => this.#pdf(path, file, signal),
    }[kind] || (() => this.#details(file));
    this.root.dataset.state = 'loading';
    Promise.resolve().then(shown).then(() => {
      if (!signal.aborted) this.root.dataset.state = 'shown';
    }, (err) => {
      if (signal.aborted) return;
      this.root.dataset.state = 'error';
      this.#details(file, this.t.failed);
      console.warn('viewer:', err);
    });
    this.#prefetch(index + 1);
  }

  // --- photos ---

  async #large(path, file, signal) {
    const key = `${path}@${THUMB_LARGE}@${file.size}`;
    return this.large.get(key) || this.large.put(key, await this.media.thumbnail(path, THUMB_LARGE, { signal }));
  }

  async #whole(path, file, signal) {
    const key = `${path}@whole@${file.size}`;
    const cached = this.large.get(key);
    if (cached) return cached;
    return this.large.put(key, await this.media.whole(path, mimeOf(file.name), { signal }));
  }

  #prefetch(i) {
    const file = this.files?.[i];
    if (!file || mediaKind(file.name) !== 'image') return;
    const path = this.#path(i);
    if (hasThumbnail(file.name)) this.#large(path, file).catch(() => {});
  }

  async #photo(path, file, signal) {
    const img = el('img', { className: 'v-photo', alt: file.name, draggable: false });
    this.img = img;
    this.stage.replaceChildren(el('p', { className: 'v-note', textContent: this.t.loading }));
    let url = null;
    if (hasThumbnail(file.name)) {
      try { url = await this.#large(path, file, signal); } catch (err) { if (signal.aborted) return; }
    }
    const whole = browserShows(file.name) && file.size <= WHOLE_PHOTO_LIMIT;
    if (!url && !whole) throw new Error('no picture');
    if (url) {
      img.src = url;
      this.stage.replaceChildren(img);
    }
    if (whole) {
      const full = await this.#whole(path, file, signal);
      if (signal.aborted) return;
      img.src = full;
      this.stage.replaceChildren(img);
    }
    img.dataset.loaded = whole ? 'whole' : 'thumbnail';
  }

  // --- video and audio ---

  async #play(tag, path, file) {
    const player = el(tag, { className: `v-${tag}`, controls: true, preload: 'metadata', playsInline: true });
    const stream = await this.streams.open(path, file.size, mimeOf(file.name));
    if (!stream) throw new Error('no service worker');
    this.stream = stream;
    player.addEventListener('error', () => {
      if (this.stream !== stream) return;
      this.stage.append(el('p', { className: 'v-note', textContent: this.t.cannotPlay }));
      this.root.dataset.state = 'error';
    });
    player.src = stream.url;
    this.stage.replaceChildren(player);
  }

  // --- text and PDF ---

  async #text(path, file, signal) {
    const shown = Math.min(file.size, TEXT_LIMIT);
    const bytes = shown > 0 ? await this.media.range(path, 0, shown, { signal }) : new Uint8Array();
    if (signal.aborted) return;
    const pre = el('pre', { className: 'v-text' });
    pre.textContent = new TextDecoder('utf-8', { fatal: false }).decode(bytes); // never parsed as HTML
    this.stage.replaceChildren(pre);
    if (file.size > shown) this.stage.prepend(el('p', { className: 'v-note', textContent: this.t.truncated(this.formatSize(shown)) }));
  }

  async #pdf(path, file, signal) {
    if (file.size > PDF_LIMIT) return this.#details(file);
    this.stage.replaceChildren(el('p', { className: 'v-note', textContent: this.t.loading }));
    const blob = await this.media.whole(path, 'application/pdf', { signal });
    if (signal.aborted) return undefined;
    this.ownUrl = URL.createObjectURL(blob);
    this.stage.replaceChildren(el('iframe', { className: 'v-pdf', src: this.ownUrl, title: file.name }));
    return undefined;
  }

  #details(file, note = this.t.noPreview) {
    const dl = el('dl', { className: 'v-details' },
      el('dt', { textContent: this.t.size }), el('dd', { textContent: this.formatSize(file.size) }),
      el('dt', { textContent: this.t.type }), el('dd', { textContent: mimeOf(file.name) }));
    const button = el('button', { type: 'button', className: 'primary', textContent: this.t.download });
    button.addEventListener('click', () => this.onDownload(this.#path(this.index)));
    this.stage.replaceChildren(el('div', { className: 'v-card' },
      el('p', { className: 'v-name', textContent: file.name }), dl, el('p', { className: 'v-note', textContent: note }), button));
  }

  // --- keys and gestures ---

  #key(e) {
    if (e.key === 'Escape') { e.preventDefault(); this.close(); return; }
    if (e.target.closest?.('video, audio')) return; // their own keys
    if (e.key === 'ArrowRight') { e.preventDefault(); this.step(1); }
    else if (e.key === 'ArrowLeft') { e.preventDefault(); this.step(-1); }
  }

  #applyZoom() {
    const { scale, x, y } = this.zoom;
    if (this.img) this.img.style.transform = scale === 1 ? '' : `translate(${x}px, ${y}px) scale(${scale})`;
    this.root.dataset.zoomed = scale > 1 ? '1' : '0';
  }

  #zoomAt(scale, cx = 0, cy = 0) {
    const old = this.zoom.scale;
    scale = Math.min(MAX_ZOOM, Math.max(1, scale));
    // Keep the point under the fingers where it is.
    this.zoom.x = scale === 1 ? 0 : cx - ((cx - this.zoom.x) * scale) / old;
    this.zoom.y = scale === 1 ? 0 : cy - ((cy - this.zoom.y) * scale) / old;
    this.zoom.scale = scale;
    this.#applyZoom();
  }

  #gestures() {
    const pointers = new Map();
    let start = null; // first pointer's start, for swipes and pans
    let pinch = null;
    let lastTap = 0;
    const centre = (e) => {
      const r = this.stage.getBoundingClientRect();
      return [e.clientX - r.left - r.width / 2, e.clientY - r.top - r.height / 2];
    };
    this.stage.addEventListener('pointerdown', (e) => {
      if (!this.img || e.target.closest('video, audio, iframe, button, pre')) return;
      this.stage.setPointerCapture(e.pointerId);
      pointers.set(e.pointerId, e);
      if (pointers.size === 1) start = { x: e.clientX, y: e.clientY, zx: this.zoom.x, zy: this.zoom.y, t: Date.now() };
      if (pointers.size === 2) {
        const [a, b] = [...pointers.values()];
        pinch = { d: Math.hypot(a.clientX - b.clientX, a.clientY - b.clientY), scale: this.zoom.scale };
      }
    });
    this.stage.addEventListener('pointermove', (e) => {
      if (!pointers.has(e.pointerId)) return;
      pointers.set(e.pointerId, e);
      if (pinch && pointers.size === 2) {
        const [a, b] = [...pointers.values()];
        const d = Math.hypot(a.clientX - b.clientX, a.clientY - b.clientY);
        const [cx, cy] = centre({ clientX: (a.clientX + b.clientX) / 2, clientY: (a.clientY + b.clientY) / 2 });
        this.#zoomAt((pinch.scale * d) / pinch.d, cx, cy);
      } else if (start && this.zoom.scale > 1) {
        this.zoom.x = start.zx + e.clientX - start.x;
        this.zoom.y = start.zy + e.clientY - start.y;
        this.#applyZoom();
      }
    });
    const up = (e) => {
      if (!pointers.has(e.pointerId)) return;
      pointers.delete(e.pointerId);
      if (pinch) {
        if (pointers.size === 0) pinch = null;
        start = null;
        return;
      }
      if (!start || pointers.size > 0) return;
      const dx = e.clientX - start.x;
      const dy = e.clientY - start.y;
      const quick = Date.now() - start.t < 600;
      start = null;
      if (this.zoom.scale === 1 && quick && Math.abs(dx) > SWIPE_PX && Math.abs(dx) > 1.5 * Math.abs(dy)) {
        this.step(dx < 0 ? 1 : -1);
        return;
      }
      if (Math.abs(dx) < 10 && Math.abs(dy) < 10) {
        const now = Date.now();
        if (now - lastTap < 350) {
          const [cx, cy] = centre(e);
          this.#zoomAt(this.zoom.scale > 1 ? 1 : 2.5, cx, cy);
          lastTap = 0;
        } else lastTap = now;
      }
    };
    this.stage.addEventListener('pointerup', up);
    this.stage.addEventListener('pointercancel', up);
    this.stage.addEventListener('wheel', (e) => {
      if (!this.img) return;
      e.preventDefault();
      const [cx, cy] = centre(e);
      this.#zoomAt(this.zoom.scale * (e.deltaY < 0 ? 1.2 : 1 / 1.2), cx, cy);
    }, { passive: false });
  }
}
