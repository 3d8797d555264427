// The open folder: where it is (kept in the address), what is in it, how it
// is sorted, filtered and shown, which entries are selected, and the actions
// on entries (open, rename, move, delete, download).
//
// What is shown is up to a view: ListView below is the table; another view
// (a grid, say) can stand beside it by offering the same calls (render,
// focusEntry, focusedName) and using the same selection and actions.

import { HttpError, ROOT, joinPath } from './api.js';
import { ask, nameProblem, pickFolder } from './dialogs.js';
import { t } from './i18n.js';
import {
  $, baseName, el, fail, folderLabel, formatSize, nameNode, nameText, parentOf, show, state,
} from './page.js';
import { boxUnreachable, watched } from './signin.js';
import { isTransient, waitForTask } from './transfer.js';
import { archive, download, unfinishedUpload } from './transfers-view.js';

// --- the folder in the address: #/photos/2024 is /home/photos/2024 ---

export function pathFromHash(hash) {
  const rest = String(hash || '').replace(/^#\/?/, '');
  if (!rest || rest.startsWith('token=')) return ROOT;
  const parts = rest.split('/').filter(Boolean).map((p) => {
    try { return decodeURIComponent(p); } catch { return p; }
  }).filter((p) => p !== '.' && p !== '..');
  return parts.reduce(joinPath, ROOT);
}

export function hashFromPath(path) {
  const rest = path.slice(ROOT.length).split('/').filter(Boolean).map(encodeURIComponent).join('/');
  return `#/${rest}`;
}

export function go(path) {
  const hash = hashFromPath(path);
  if (location.hash === hash) return refresh();
  location.hash = hash; // the hashchange listener lists it; Back returns here
  return undefined;
}

export function goUp() {
  if (state.cwd !== ROOT) go(parentOf(state.cwd));
}

// --- what is shown: sorted, then filtered ---

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

export function sortedItems() {
  const { key, dir } = state.sort;
  const byName = (a, b) => collator.compare(a.name, b.name);
  return [...state.items].sort((a, b) => {
    if ((a.kind === 'folder') !== (b.kind === 'folder')) return a.kind === 'folder' ? -1 : 1;
    const c = key === 'size' ? a.size - b.size || byName(a, b) : byName(a, b);
    return c * dir;
  });
}

// The entries shown, in order: sorted, and only those matching the filter.
let shown = [];
export const shownItems = () => shown;

function filtered(items) {
  const needle = $('filter').value.trim().toLocaleLowerCase();
  return needle ? items.filter((i) => i.name.toLocaleLowerCase().includes(needle)) : items;
}

// --- selection ---

export const selection = {
  names: new Set(),
  anchor: null, // where a Shift range starts

  has(name) { return this.names.has(name); },
  items() { return shown.filter((i) => this.names.has(i.name)); },

  set(names, anchor = null) {
    this.names = new Set(names);
    if (anchor !== null) this.anchor = anchor;
    selectionChanged();
  },
  toggle(name) {
    if (this.names.has(name)) this.names.delete(name);
    else this.names.add(name);
    this.anchor = name;
    selectionChanged();
  },
  // From the anchor to `name`, in the order shown.
  extend(name) {
    const names = shown.map((i) => i.name);
    const from = names.indexOf(this.anchor ?? name);
    const to = names.indexOf(name);
    if (from < 0 || to < 0) return this.set([name], name);
    const [a, b] = from < to ? [from, to] : [to, from];
    this.names = new Set(names.slice(a, b + 1));
    selectionChanged();
  },
  clear() {
    if (this.names.size) this.set([]);
  },
};

function selectionChanged() {
  const picked = selection.items();
  const bar = $('selection');
  bar.hidden = picked.length === 0;
  $('selection-count').textContent = t('{count} selected', { count: picked.length });
  // One entry: its whole name, as a long press would show it.
  $('selection-name').replaceChildren(picked.length === 1 ? nameNode(picked[0].name) : '');
  $('sel-rename').hidden = picked.length !== 1;
  view?.render(shown);
}

// --- actions on entries ---

const pathOf = (item) => joinPath(state.cwd, item.name);

// Where other parts of the page follow the listing: listed(cwd, items)
// after each drawing, open(item) -> true when it showed a file itself.
export const listingHooks = { listed: null, open: null };

// Opens a folder, or shows a file (the viewer) or downloads it.
export function openEntry(item) {
  if (item.kind === 'folder') go(pathOf(item));
  else if (unfinishedUpload(pathOf(item))) return;
  else if (!listingHooks.open?.(item)) download(pathOf(item));
}

export async function createFolder() {
  const { ok, value } = await ask({
    title: t('New folder'), ok: t('Create'), input: { placeholder: t('Folder name'), label: t('Folder name') },
    validate: nameProblem,
  });
  if (!ok) return;
  try {
    await state.api.createFolder(joinPath(state.cwd, value));
    await refresh();
    view.focusEntry(value);
  } catch (err) {
    fail(err, {
      what: t('create the folder'),
      special: {
        409: t('There is already a file or folder named “{name}” here.', { name: nameText(value) }),
        400: t('The box does not accept “{name}” as a folder name.', { name: nameText(value) }),
      },
    });
  }
}

// Deletes entries of the open folder, after asking once.
export async function remove(items) {
  if (!items.length) return;
  const one = items.length === 1 ? items[0] : null;
  let text = t('The selected files and folders will be deleted from the box. This cannot be undone.');
  if (one) {
    text = one.kind === 'folder'
      ? t('The folder and everything in it will be deleted from the box. This cannot be undone.')
      : t('The file will be deleted from the box. This cannot be undone.');
  }
  const { ok } = await ask({
    title: one ? t('Delete “{name}”?', { name: nameText(one.name) }) : t('Delete {count} items?', { count: items.length }),
    text, ok: t('Delete'), danger: true,
  });
  if (!ok) return;
  let deleted = 0;
  for (const item of items) {
    try {
      const id = item.kind === 'folder' ? await state.api.deleteFolder(pathOf(item)) : await state.api.deleteFile(pathOf(item));
      await waitForTask(state.api, id);
      deleted++;
    } catch (err) {
      fail(err, { what: t('delete “{name}”', { name: nameText(item.name) }) });
      break;
    }
  }
  if (deleted === items.length) {
    show(one ? t('Deleted “{name}”.', { name: nameText(one.name) }) : t('Deleted {count} items.', { count: deleted }));
  }
  selection.clear();
  await refresh();
}

// Moves entries to `to` (a folder) or renames one (`names` maps an item to
// its new name). What would land on an entry already there is asked about
// (a file) or refused (a folder); nothing is moved into itself.
async function moveItems(items, toFolder, { names = new Map(), existing = [] } = {}) {
  const taken = new Map(existing.map((i) => [i.name, i]));
  let moved = 0;
  for (const item of items) {
    const from = pathOf(item);
    const name = names.get(item) ?? item.name;
    const to = joinPath(toFolder, name);
    if (to === from) continue;
    if (item.kind === 'folder' && (toFolder === from || toFolder.startsWith(`${from}/`))) {
      show(t('“{name}” cannot be moved into itself.', { name: nameText(item.name) }), { error: true });
      continue;
    }
    const there = taken.get(name);
    if (there && (there.kind === 'folder' || item.kind === 'folder')) {
      show(t('There is already a file or folder named “{name}” there.', { name: nameText(name) }), { error: true });
      continue;
    }
    if (there) {
      const { ok } = await ask({
        title: t('Replace “{name}”?', { name: nameText(name) }),
        text: t('A file with this name is already in {folder}. Replacing it overwrites its contents.', { folder: nameText(folderLabel(toFolder)) }),
        ok: t('Replace'), danger: true,
      });
      if (!ok) continue;
    }
    try {
      await state.api.moveFile(from, to);
      moved++;
    } catch (err) {
      fail(err, { what: t('move “{name}”', { name: nameText(item.name) }) });
      break;
    }
  }
  return moved;
}

export async function rename(item) {
  const { ok, value } = await ask({
    title: t('Rename “{name}”', { name: nameText(item.name) }), ok: t('Rename'),
    input: { value: item.name, label: t('New name') },
    validate: (v) => nameProblem(v) || (v !== item.name && state.items.some((i) => i.name === v && (i.kind === 'folder' || item.kind === 'folder'))
      ? t('There is already a file or folder named “{name}” here.', { name: nameText(v) }) : null),
  });
  if (!ok || value === item.name) return;
  if (await moveItems([item], state.cwd, { names: new Map([[item, value]]), existing: state.items })) {
    selection.set([value], value);
    show(t('Renamed to “{name}”.', { name: nameText(value) }));
  }
  await refresh();
  view.focusEntry(value);
}

export async function move(items) {
  if (!items.length) return;
  const where = await pickFolder({
    title: items.length === 1 ? t('Move “{name}” to…', { name: nameText(items[0].name) }) : t('Move {count} items to…', { count: items.length }),
    start: state.cwd,
    hide: items.filter((i) => i.kind === 'folder').map(pathOf),
  });
  if (!where || where.path === state.cwd) return;
  const moved = await moveItems(items, where.path, { existing: where.items });
  if (moved) show(t('Moved {count} items to {folder}.', { count: moved, folder: nameText(folderLabel(where.path)) }));
  selection.clear();
  await refresh();
}

// Downloads files and zips folders, each as a transfer of its own (the box
// zips one folder at a time).
export function downloadItems(items) {
  for (const item of items) {
    if (item.kind === 'folder') archive(pathOf(item));
    else if (!unfinishedUpload(pathOf(item))) download(pathOf(item));
  }
}

// --- the table, drawn only where it can be seen ---

const OVERSCAN = 12; // rows drawn beyond each edge of the window

export class ListView {
  #items = [];
  #first = -1;
  #last = -1;
  #rowHeight = 44;
  #pressTimer = 0;
  #pressed = false;
  #touched = false; // the last press was a touch

  constructor(body) {
    this.body = body;
    this.table = body.closest('table');
    body.addEventListener('keydown', (e) => this.#onKey(e));
    body.addEventListener('click', (e) => this.#onClick(e));
    body.addEventListener('pointerdown', (e) => { this.#touched = e.pointerType === 'touch'; });
    body.addEventListener('dblclick', (e) => {
      const item = this.#itemOf(e.target);
      if (item && !e.target.closest('button')) openEntry(item);
    });
    // Touch: a long press selects; while something is selected, a tap adds
    // to the selection or takes away from it.
    let start = null;
    body.addEventListener('touchstart', (e) => {
      const item = this.#itemOf(e.target);
      if (!item || e.touches.length !== 1 || e.target.closest('button')) return;
      start = { x: e.touches[0].clientX, y: e.touches[0].clientY };
      this.#pressed = false;
      clearTimeout(this.#pressTimer);
      this.#pressTimer = setTimeout(() => {
        this.#pressed = true;
        selection.toggle(item.name);
        navigator.vibrate?.(15);
      }, 500);
    }, { passive: true });
    body.addEventListener('touchmove', (e) => {
      const t = e.touches[0];
      if (start && Math.hypot(t.clientX - start.x, t.clientY - start.y) > 10) clearTimeout(this.#pressTimer);
    }, { passive: true });
    for (const type of ['touchend', 'touchcancel']) {
      body.addEventListener(type, () => clearTimeout(this.#pressTimer), { passive: true });
    }
    body.addEventListener('contextmenu', (e) => { if (this.#pressed) e.preventDefault(); });
    const redraw = () => this.#draw(false);
    window.addEventListener('scroll', redraw, { passive: true });
    window.addEventListener('resize', () => this.#draw(true));
  }

  render(items) {
    for (const b of document.querySelectorAll('th button.sort')) {
      if (b.dataset.key === state.sort.key) b.setAttribute('aria-sort', state.sort.dir > 0 ? 'ascending' : 'descending');
      else b.removeAttribute('aria-sort');
    }
    this.#items = items;
    this.#draw(true);
  }

  focusedName() {
    return document.activeElement?.closest?.('tr[data-name]')?.dataset.name;
  }

  focusEntry(name) {
    const i = this.#items.findIndex((item) => item.name === name);
    if (i >= 0) this.#focusIndex(i);
  }

  // Draws the rows that the window shows (and a few around them); spacer
  // rows stand for the others, so that the scroll bar is right.
  #draw(force) {
    const n = this.#items.length;
    const sample = this.body.querySelector('tr[data-name]');
    if (sample) this.#rowHeight = sample.getBoundingClientRect().height || this.#rowHeight;
    const top = this.body.getBoundingClientRect().top;
    const h = this.#rowHeight;
    const first = Math.max(0, Math.min(n, Math.floor(-top / h) - OVERSCAN));
    const last = Math.min(n, Math.max(first, Math.ceil((window.innerHeight - top) / h) + OVERSCAN));
    if (!force && first === this.#first && last === this.#last) return;
    this.#first = first;
    this.#last = last;
    const focused = this.focusedName();
    const spacer = (rows) => {
      const tr = el('tr', { className: 'spacer', ariaHidden: 'true' }, el('td', { colSpan: 3 }));
      tr.style.height = `${rows * h}px`;
      return tr;
    };
    const rows = this.#items.slice(first, last).map((item) => this.#row(item));
    this.body.replaceChildren(...(first ? [spacer(first)] : []), ...rows, ...(n > last ? [spacer(n - last)] : []));
    this.table.setAttribute('aria-rowcount', String(n + 1));
    rows.forEach((row, i) => row.setAttribute('aria-rowindex', String(first + i + 2)));
    if (focused) this.body.querySelector(`tr[data-name="${CSS.escape(focused)}"]`)?.focus({ preventScroll: true });
  }

  #focusIndex(i) {
    const h = this.#rowHeight;
    const rowTop = this.body.getBoundingClientRect().top + i * h;
    if (rowTop < 0) window.scrollBy(0, rowTop - h);
    else if (rowTop + h > window.innerHeight) window.scrollBy(0, rowTop + 2 * h - window.innerHeight);
    this.#draw(false);
    this.body.querySelector(`tr[data-name="${CSS.escape(this.#items[i].name)}"]`)?.focus({ preventScroll: true });
  }

  #itemOf(target) {
    const row = target.closest?.('tr[data-name]');
    return row ? this.#items.find((i) => i.name === row.dataset.name) : undefined;
  }

  #row(item) {
    const path = pathOf(item);
    const isFolder = item.kind === 'folder';
    const partial = !isFolder && unfinishedUpload(path);
    const icon = el('span', { className: `icon ${isFolder ? 'folder' : 'file'}`, ariaHidden: 'true' });
    const meta = partial ? t('Upload not finished') : formatSize(item.size);
    const label = el('span', { className: 'label' }, nameNode(item.name), el('span', { className: 'meta', textContent: meta }));
    const name = isFolder
      ? el('button', { className: 'open', type: 'button', tabIndex: -1, onclick: () => go(path) }, icon, label)
      : el('span', { className: 'open' }, icon, label);
    const actions = el('td', { className: 'actions' },
      el('button', {
        type: 'button', tabIndex: -1, className: 'get', textContent: isFolder ? t('Zip') : t('Download'), disabled: Boolean(partial),
        title: isFolder ? t('Download as zip') : t('Download'), onclick: () => (isFolder ? archive(path) : download(path)),
      }),
      el('button', { type: 'button', tabIndex: -1, className: 'delete', textContent: t('Delete'), onclick: () => remove([item]) }));
    const row = el('tr', { tabIndex: 0, title: nameText(item.name) },
      el('td', { className: 'name' }, name),
      el('td', { className: 'size', textContent: meta }),
      actions);
    row.dataset.name = item.name;
    row.dataset.kind = item.kind;
    if (partial) row.dataset.partial = '1';
    row.setAttribute('aria-selected', String(selection.has(item.name)));
    return row;
  }

  #onClick(event) {
    const item = this.#itemOf(event.target);
    if (!item || event.target.closest('button')) return;
    if (this.#pressed) { this.#pressed = false; return; } // the end of a long press
    if (event.shiftKey) selection.extend(item.name);
    else if (event.ctrlKey || event.metaKey || (selection.names.size && this.#touched)) selection.toggle(item.name);
    else selection.set([item.name], item.name);
  }

  #onKey(event) {
    const item = this.#itemOf(event.target);
    if (!item) return;
    const i = this.#items.indexOf(item);
    const picked = selection.has(item.name) ? selection.items() : [item];
    if (event.key === 'Enter') {
      event.preventDefault();
      openEntry(item);
    } else if (event.key === 'Delete') {
      event.preventDefault();
      remove(picked);
    } else if (event.key === 'F2') {
      event.preventDefault();
      rename(item);
    } else if (event.key === ' ') {
      event.preventDefault();
      selection.toggle(item.name);
    } else if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      const j = Math.max(0, Math.min(this.#items.length - 1, i + (event.key === 'ArrowDown' ? 1 : -1)));
      if (event.shiftKey) {
        selection.anchor ??= item.name;
        selection.extend(this.#items[j].name);
      }
      this.#focusIndex(j);
    } else if ((event.key === 'a' || event.key === 'A') && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      selection.set(this.#items.map((x) => x.name));
    }
  }
}

let view = null;

export function setUpListing() {
  view = new ListView($('entries'));
  for (const b of document.querySelectorAll('th button.sort')) {
    b.addEventListener('click', () => {
      state.sort = { key: b.dataset.key, dir: state.sort.key === b.dataset.key ? -state.sort.dir : 1 };
      renderListing();
    });
  }
  $('filter').addEventListener('input', () => renderListing());
  $('sel-rename').addEventListener('click', () => { const [one] = selection.items(); if (one) rename(one); });
  $('sel-move').addEventListener('click', () => move(selection.items()));
  $('sel-download').addEventListener('click', () => downloadItems(selection.items()));
  $('sel-delete').addEventListener('click', () => remove(selection.items()));
  $('sel-clear').addEventListener('click', () => selection.clear());
  // Backspace or Alt+Up goes up a folder, Escape clears the selection,
  // unless a field or a dialog has the keys.
  document.addEventListener('keydown', (e) => {
    if (!state.api || $('browser').hidden || e.target.closest?.('input, textarea, select, dialog')) return;
    if ((e.key === 'Backspace' && !e.altKey && !e.ctrlKey && !e.metaKey) || (e.key === 'ArrowUp' && e.altKey)) {
      e.preventDefault();
      goUp();
    } else if (e.key === 'Escape') {
      selection.clear();
    }
  });
}

function renderCrumbs() {
  const crumbs = $('crumbs');
  crumbs.replaceChildren();
  const parts = state.cwd.slice(ROOT.length).split('/').filter(Boolean);
  let path = ROOT;
  const add = (label, target, last) => {
    const b = el('button', { type: 'button' }, typeof label === 'string' ? label : nameNode(label.name));
    if (last) b.setAttribute('aria-current', 'page');
    else b.addEventListener('click', () => go(target));
    crumbs.append(b);
  };
  add(t('Home'), ROOT, parts.length === 0);
  parts.forEach((part, i) => {
    path = joinPath(path, part);
    crumbs.append(el('span', { className: 'sep', textContent: '/' }));
    add({ name: part }, path, i === parts.length - 1);
  });
}

export function renderListing() {
  shown = filtered(sortedItems());
  const filter = $('filter').value.trim();
  $('empty').hidden = state.items.length > 0;
  $('no-match').hidden = !state.items.length || shown.length > 0;
  $('no-match').textContent = t('Nothing here matches “{filter}”.', { filter });
  // The selection keeps only what is still shown.
  const names = new Set(shown.map((i) => i.name));
  for (const n of [...selection.names]) if (!names.has(n)) selection.names.delete(n);
  selectionChanged();
  listingHooks.listed?.(state.cwd, shown);
}

let listing = 0;
export async function refresh() {
  const path = pathFromHash(location.hash);
  const ticket = ++listing;
  try {
    const items = await watched(state.api.listFolder(path));
    if (ticket !== listing) return; // a later navigation won
    if (path !== state.cwd) {
      selection.names.clear();
      selection.anchor = null;
      $('filter').value = '';
    }
    state.cwd = path;
    state.items = items;
    document.title = path === ROOT ? 'Tessora' : `${nameText(folderLabel(path))} – Tessora`;
    renderCrumbs();
    renderListing();
  } catch (err) {
    if (ticket !== listing || !state.session) return;
    if (err instanceof HttpError && err.status === 404 && path !== ROOT) {
      show(t('The folder “{name}” is not there any more.', { name: nameText(baseName(path)) }), { error: true });
      history.replaceState(null, '', hashFromPath(ROOT));
      await refresh();
      return;
    }
    if (isTransient(err)) boxUnreachable();
    fail(err, { what: t('list the folder') });
  } finally {
    if (ticket === listing) document.body.dataset.listed = path;
  }
}

let refreshSoon = 0;
export function refreshLater() {
  clearTimeout(refreshSoon);
  refreshSoon = setTimeout(refresh, 300);
}
