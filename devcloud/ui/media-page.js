// Puts the gallery, the viewer and the player into the page. The page calls
// mountMedia() once the box is open, listed() after every listing it shows
// and open() when a file is chosen; everything else stays in here.

import { ReadChannel, openFilesChannel } from './channel.js';
import { Gallery, rememberView, viewOf } from './gallery.js';
import { BoxMedia, texts } from './media.js';
import { Streams } from './stream.js';
import { Viewer } from './viewer.js';

// ctx: { api(), codec(), password(), locked(), joinPath, formatSize,
//   download(path), go(path), listing: the element the list lives in,
//   toolbar: where the view switch goes }
export function mountMedia(ctx) {
  const t = texts();
  const media = new BoxMedia({ api: null, codec: null, password: ctx.password });
  // The session's API and codec may change (sign-in again): read them late.
  Object.defineProperty(media, 'api', { get: ctx.api });
  Object.defineProperty(media, 'codec', { get: ctx.codec });
  // One read channel per session.
  let reads = null;
  let readsApi = null;
  Object.defineProperty(media, 'reads', {
    get() {
      const api = ctx.api();
      if (api !== readsApi) {
        reads?.close();
        readsApi = api;
        reads = api ? new ReadChannel(() => openFilesChannel(api)) : null;
      }
      return reads;
    },
  });
  const streams = new Streams(media);
  const viewer = new Viewer({
    media, streams, t,
    joinPath: ctx.joinPath,
    formatSize: ctx.formatSize,
    onDownload: (path) => ctx.download(path),
  });

  const grid = Object.assign(document.createElement('div'), { id: 'grid', hidden: true });
  grid.setAttribute('role', 'list');
  ctx.listing.prepend(grid);
  let shown = { cwd: null, items: [] };
  const files = () => shown.items.filter((i) => i.kind !== 'folder');
  // True when the file is shown.
  const open = (item) => {
    if (ctx.locked()) return false;
    const list = files();
    const index = list.findIndex((f) => f.name === item.name);
    if (index < 0) return false;
    viewer.open(shown.cwd, list, index);
    return true;
  };
  const gallery = new Gallery(grid, {
    media,
    streams,
    formatSize: ctx.formatSize,
    onOpen: open,
    onFolder: (item) => ctx.go(ctx.joinPath(shown.cwd, item.name)),
  });

  const switcher = document.createElement('span');
  switcher.className = 'view-switch';
  switcher.setAttribute('role', 'group');
  switcher.setAttribute('aria-label', t.viewAs);
  const buttons = {};
  for (const view of ['list', 'grid']) {
    const b = document.createElement('button');
    b.type = 'button';
    b.id = `view-${view}`;
    b.textContent = t[view];
    b.addEventListener('click', () => {
      rememberView(shown.cwd, view);
      apply();
    });
    buttons[view] = b;
    switcher.append(b);
  }
  ctx.toolbar.append(switcher);

  function apply() {
    const view = shown.cwd === null ? 'list' : viewOf(shown.cwd);
    for (const [name, b] of Object.entries(buttons)) b.setAttribute('aria-pressed', String(name === view));
    document.body.dataset.view = view;
    grid.hidden = view !== 'grid';
    if (view === 'grid') gallery.render(shown.cwd, shown.items, ctx.joinPath, { thumbnails: !ctx.locked() });
    else gallery.hide();
  }

  return {
    // The folder cwd is shown with items in this order.
    listed(cwd, items) {
      shown = { cwd, items };
      if (viewer.isOpen && viewer.cwd !== cwd) viewer.close();
      apply();
    },
    open,
    get viewer() { return viewer; },
  };
}
