// The page: wires the DOM to session.js, api.js and transfer.js and shows what
// they report. No protocol logic lives here.

import { BoxApi, HttpError, ROOT, joinPath } from './api.js';
import { channelDownloadTransport, channelUploadTransport, openFilesChannel } from './channel.js';
import { WorkerCodec, inlineCodec } from './codec.js';
import { mountMedia } from './media-page.js';
import { openSaveStream, prepareSaving } from './save.js';
import {
  SignInError, exchangeOneTimeToken, homeAddress, isSignInPath, signInWithPassword, tokenFromFragment,
} from './session.js';
import {
  Gate, archiveFolder, downloadTo, httpDownloadTransport, httpUploadTransport, uploadTo, waitForTask,
} from './transfer.js';

const SESSION_KEY = 'tessora.session'; // shared by the tabs of this browser
const UPLOADS_KEY = 'tessora.uploads'; // unfinished uploads, by upload id
const UPLOADS_AT_ONCE = 2;
const $ = (id) => document.getElementById(id);

const state = {
  session: null,
  api: null,
  codec: inlineCodec,
  cwd: ROOT,
  items: [],
  sort: { key: 'name', dir: 1 },
  passwordRequired: false,
  password: '', // held in memory only; checked with the box before use
  unlocked: false,
  transfers: [],
};

// --- small helpers ---

function el(tag, props = {}, ...children) {
  const node = Object.assign(document.createElement(tag), props);
  node.append(...children.filter((c) => c !== null && c !== undefined));
  return node;
}

function formatSize(n) {
  if (n < 0) return '';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  while (n >= 1000 && i < units.length - 1) { n /= 1000; i++; }
  return i ? `${n.toFixed(n < 10 ? 1 : 0)} ${units[i]}` : `${n} B`;
}

function formatDuration(secs) {
  if (!Number.isFinite(secs)) return '';
  secs = Math.max(1, Math.round(secs));
  if (secs < 60) return `${secs} s`;
  const m = Math.floor(secs / 60);
  if (m < 60) return `${m} min ${String(secs % 60).padStart(2, '0')} s`;
  return `${Math.floor(m / 60)} h ${String(m % 60).padStart(2, '0')} min`;
}

const baseName = (path) => path.slice(path.lastIndexOf('/') + 1);
const folderLabel = (path) => (path === ROOT ? 'Home' : baseName(path));

// --- messages ---

let messageTimer = 0;
function show(text, { error = false, sticky = error } = {}) {
  clearTimeout(messageTimer);
  $('message-text').textContent = text;
  $('message').className = error ? 'error' : '';
  $('message').hidden = !text;
  if (text && !sticky) messageTimer = setTimeout(() => { $('message').hidden = true; }, 6000);
}

// What to tell a person about a failure. `what` names the action ("create
// the folder"); `special` maps a status to a message of its own.
function humanError(err, { what = 'do that', special = {} } = {}) {
  if (err instanceof HttpError) {
    if (special[err.status]) return special[err.status];
    switch (err.status) {
      case 400: return `The box could not ${what}: it refused the request (is the name valid?).`;
      case 401: case 403: return 'Your session has ended. Please sign in again.';
      case 404: return 'It is no longer there: it may have been moved or deleted.';
      case 409: return `The box could not ${what}: something with that name already exists or is in use.`;
      case 413: return 'That is larger than the box accepts.';
      case 408: case 504: return 'The box took too long to answer. Try again.';
      case 502: case 503: return 'The box cannot be reached right now. Is the Tessora app running on the computer?';
      default: return err.status >= 500
        ? `The box ran into a problem and could not ${what} (error ${err.status}). Try again.`
        : `The box could not ${what} (error ${err.status}).`;
    }
  }
  if (err?.name === 'TimeoutError') return 'The box took too long to answer. Try again.';
  if (err?.name === 'AbortError') return 'Cancelled.';
  if (err instanceof TypeError) return 'No connection to the box. Check your network and that the Tessora app is running.';
  if (/decrypt/.test(err?.message || '')) return 'The data could not be decrypted: is the disk password right?';
  if (/changed on the box/.test(err?.message || '')) return 'The file changed on the box while it was downloaded. Try again.';
  return `Could not ${what}: ${err?.message || err}`;
}

function sessionEnded(err) {
  return err instanceof HttpError && (err.status === 401 || err.status === 403);
}

function fail(err, context) {
  console.error(err);
  if (sessionEnded(err)) {
    endSession('Your session has ended. Please sign in again.');
    return;
  }
  show(humanError(err, context), { error: true });
}

// --- dialog ---

// Asks a question in the page's dialog. Resolves with { ok, value, all }.
function ask({ title, text = '', ok = 'OK', danger = false, input = null, validate = null, all = null }) {
  const dialog = $('dialog');
  $('dialog-title').textContent = title;
  $('dialog-text').textContent = text;
  $('dialog-text').hidden = !text;
  $('dialog-ok').textContent = ok;
  $('dialog-ok').className = danger ? 'danger' : 'primary';
  $('dialog-error').hidden = true;
  const field = $('dialog-input');
  field.hidden = input === null;
  field.value = input?.value || '';
  field.placeholder = input?.placeholder || '';
  field.setAttribute('aria-label', input?.label || title);
  $('dialog-all-label').hidden = !all;
  $('dialog-all').checked = false;
  $('dialog-all-text').textContent = all || '';
  return new Promise((resolve) => {
    const finish = (answer) => {
      $('dialog-form').removeEventListener('submit', onSubmit);
      $('dialog-cancel').removeEventListener('click', onCancel);
      dialog.removeEventListener('cancel', onCancel);
      dialog.close();
      resolve(answer);
    };
    const onSubmit = (event) => {
      event.preventDefault();
      const value = field.value.trim();
      const problem = validate?.(value);
      if (problem) {
        $('dialog-error').textContent = problem;
        $('dialog-error').hidden = false;
        field.focus();
        return;
      }
      finish({ ok: true, value, all: $('dialog-all').checked });
    };
    const onCancel = (event) => {
      event.preventDefault();
      finish({ ok: false, value: '', all: $('dialog-all').checked });
    };
    $('dialog-form').addEventListener('submit', onSubmit);
    $('dialog-cancel').addEventListener('click', onCancel);
    dialog.addEventListener('cancel', onCancel);
    dialog.showModal();
    (input === null ? $(danger ? 'dialog-cancel' : 'dialog-ok') : field).focus();
  });
}

// Why a name cannot be used for a new file or folder, or null.
function nameProblem(name) {
  if (!name) return 'Enter a name.';
  if (/[/\\]/.test(name)) return 'A name cannot contain “/” or “\\”.';
  if (name === '.' || name === '..') return 'This name is reserved.';
  if (/[\u0000-\u001f]/.test(name)) return 'A name cannot contain control characters.';
  return null;
}

// --- sign-in ---

function loadJSON(key, fallback) {
  try {
    return JSON.parse(localStorage.getItem(key) || 'null') ?? fallback;
  } catch {
    return fallback;
  }
}

function saveSession(session) {
  localStorage.setItem(SESSION_KEY, JSON.stringify(session));
}

const configUrl = () => new URL('config.json', document.baseURI).toString();

// The session to use: from a sign-in link, or the one this browser holds.
async function sessionAtStart() {
  const held = loadJSON(SESSION_KEY, null);
  if (!isSignInPath(location.pathname)) return { session: held };
  const token = tokenFromFragment(location.hash);
  // Drop the one-time token from the address bar and history at once.
  history.replaceState(null, '', homeAddress(location.href));
  if (!token) return { session: held };
  show('Signing in…', { sticky: true });
  try {
    const session = await exchangeOneTimeToken(token, { configUrl: configUrl() });
    saveSession(session);
    show('');
    return { session };
  } catch (err) {
    show('');
    if (!(err instanceof SignInError && err.status === 401)) throw err;
    const note = 'This sign-in link has already been used or has expired.';
    if (held) return { session: held, note: `${note} You are still signed in.` };
    return { session: null, note: `${note} Sign in with your login and password below, or open a new link from the Tessora app.` };
  }
}

function showSignIn(note = '') {
  $('browser').hidden = true;
  $('unlock').hidden = true;
  $('sign-out').hidden = true;
  $('who').textContent = '';
  $('signin-note').textContent = note;
  $('signin').hidden = false;
  document.body.dataset.page = 'signin';
  $('login').focus();
}

async function passwordSignIn(event) {
  event.preventDefault();
  const button = $('signin-form').querySelector('button');
  button.disabled = true;
  try {
    const session = await signInWithPassword($('login').value.trim(), $('user-password').value, { configUrl: configUrl() });
    $('user-password').value = '';
    saveSession(session);
    $('signin').hidden = true;
    await openBox(session);
  } catch (err) {
    console.error(err);
    show(err instanceof SignInError && err.status === 401
      ? 'Wrong login or password.'
      : 'Signing in failed: the sign-in service cannot be reached. Try again.', { error: true });
  } finally {
    button.disabled = false;
  }
}

function endSession(note) {
  localStorage.removeItem(SESSION_KEY);
  state.session = null;
  state.api = null;
  showSignIn(note);
}

async function signOut() {
  if (activeTransfers().length) {
    const { ok } = await ask({
      title: 'Sign out?', text: 'Transfers are still running; signing out stops them.', ok: 'Sign out', danger: true,
    });
    if (!ok) return;
  }
  for (const t of activeTransfers()) t.cancel();
  endSession('');
}

// --- disk password ---

async function unlock(event) {
  event.preventDefault();
  const password = $('password').value;
  try {
    if (!(await state.api.checkPassword(password, ROOT))) {
      show('Wrong disk password.', { error: true });
      return;
    }
    state.password = password;
    state.unlocked = true;
    $('password').value = '';
    $('unlock').hidden = true;
    show('Disk unlocked.');
    renderListing(); // thumbnails can be read now
  } catch (err) {
    fail(err, { what: 'check the password' });
  }
}

function needPassword() {
  if (state.passwordRequired && !state.unlocked) {
    show('Enter the disk password first.', { error: true });
    $('password').focus();
    return true;
  }
  return false;
}

// --- folders and the address bar ---

// The folder is kept in the address: #/photos/2024 is /home/photos/2024.
function pathFromHash(hash) {
  const rest = String(hash || '').replace(/^#\/?/, '');
  if (!rest || rest.startsWith('token=')) return ROOT;
  const parts = rest.split('/').filter(Boolean).map((p) => {
    try { return decodeURIComponent(p); } catch { return p; }
  }).filter((p) => p !== '.' && p !== '..');
  return parts.reduce(joinPath, ROOT);
}

function hashFromPath(path) {
  const rest = path.slice(ROOT.length).split('/').filter(Boolean).map(encodeURIComponent).join('/');
  return `#/${rest}`;
}

function go(path) {
  const hash = hashFromPath(path);
  if (location.hash === hash) return refresh();
  location.hash = hash; // the hashchange listener lists it; Back returns here
  return undefined;
}

function sortedItems() {
  const { key, dir } = state.sort;
  const byName = (a, b) => a.name.localeCompare(b.name, undefined, { numeric: true, sensitivity: 'base' });
  return [...state.items].sort((a, b) => {
    if ((a.kind === 'folder') !== (b.kind === 'folder')) return a.kind === 'folder' ? -1 : 1;
    const c = key === 'size' ? a.size - b.size || byName(a, b) : byName(a, b);
    return c * dir;
  });
}

function renderCrumbs() {
  const crumbs = $('crumbs');
  crumbs.replaceChildren();
  const parts = state.cwd.slice(ROOT.length).split('/').filter(Boolean);
  let path = ROOT;
  const add = (label, target, last) => {
    const b = el('button', { type: 'button', textContent: label });
    if (last) b.setAttribute('aria-current', 'page');
    else b.addEventListener('click', () => go(target));
    crumbs.append(b);
  };
  add('Home', ROOT, parts.length === 0);
  parts.forEach((part, i) => {
    path = joinPath(path, part);
    crumbs.append(el('span', { className: 'sep', textContent: '/' }));
    add(part, path, i === parts.length - 1);
  });
}

function entryRow(item) {
  const path = joinPath(state.cwd, item.name);
  const isFolder = item.kind === 'folder';
  const icon = el('span', { className: `icon ${isFolder ? 'folder' : 'file'}`, ariaHidden: 'true' });
  const name = isFolder
    ? el('button', { className: 'open', type: 'button', tabIndex: -1, onclick: () => go(path) }, icon, item.name)
    : el('button', { className: 'open', type: 'button', tabIndex: -1, onclick: () => mediaUi?.open(item) },
      icon, el('span', {}, item.name, el('span', { className: 'meta', textContent: formatSize(item.size) })));
  const actions = el('td', { className: 'actions' },
    el('button', {
      type: 'button', tabIndex: -1, textContent: isFolder ? 'Zip' : 'Download',
      title: isFolder ? 'Download as zip' : 'Download', onclick: () => (isFolder ? archive(path) : download(path)),
    }),
    el('button', { type: 'button', tabIndex: -1, className: 'delete', textContent: 'Delete', onclick: () => remove(item, path) }));
  const row = el('tr', { tabIndex: 0 },
    el('td', { className: 'name' }, name),
    el('td', { className: 'size', textContent: formatSize(item.size) }),
    actions);
  row.dataset.name = item.name;
  row.dataset.kind = item.kind;
  return row;
}

function renderListing() {
  for (const b of document.querySelectorAll('th button.sort')) {
    if (b.dataset.key === state.sort.key) b.setAttribute('aria-sort', state.sort.dir > 0 ? 'ascending' : 'descending');
    else b.removeAttribute('aria-sort');
  }
  const focused = document.activeElement?.closest?.('#entries tr')?.dataset.name;
  $('entries').replaceChildren(...sortedItems().map(entryRow));
  $('empty').hidden = state.items.length > 0;
  if (focused) $('entries').querySelector(`tr[data-name="${CSS.escape(focused)}"]`)?.focus();
  mediaUi?.listed(state.cwd, sortedItems());
}

let listing = 0;
async function refresh() {
  const path = pathFromHash(location.hash);
  const ticket = ++listing;
  try {
    const items = await state.api.listFolder(path);
    if (ticket !== listing) return; // a later navigation won
    state.cwd = path;
    state.items = items;
    document.title = path === ROOT ? 'Tessora' : `${folderLabel(path)} – Tessora`;
    renderCrumbs();
    renderListing();
  } catch (err) {
    if (ticket !== listing) return;
    if (err instanceof HttpError && err.status === 404 && path !== ROOT) {
      show(`The folder “${baseName(path)}” is not there any more.`, { error: true });
      history.replaceState(null, '', hashFromPath(ROOT));
      await refresh();
      return;
    }
    fail(err, { what: 'list the folder' });
  } finally {
    if (ticket === listing) document.body.dataset.listed = path;
  }
}

async function createFolder() {
  const { ok, value } = await ask({
    title: 'New folder', ok: 'Create', input: { placeholder: 'Folder name', label: 'Folder name' }, validate: nameProblem,
  });
  if (!ok) return;
  try {
    await state.api.createFolder(joinPath(state.cwd, value));
    await refresh();
    $('entries').querySelector(`tr[data-name="${CSS.escape(value)}"]`)?.focus();
  } catch (err) {
    fail(err, {
      what: 'create the folder',
      special: { 409: `There is already a file or folder named “${value}” here.`, 400: `The box does not accept “${value}” as a folder name.` },
    });
  }
}

async function remove(item, path) {
  const isFolder = item.kind === 'folder';
  const { ok } = await ask({
    title: `Delete “${item.name}”?`,
    text: isFolder ? 'The folder and everything in it will be deleted from the box. This cannot be undone.'
      : 'The file will be deleted from the box. This cannot be undone.',
    ok: 'Delete', danger: true,
  });
  if (!ok) return;
  try {
    const id = isFolder ? await state.api.deleteFolder(path) : await state.api.deleteFile(path);
    await waitForTask(state.api, id);
    show(`Deleted “${item.name}”.`);
  } catch (err) {
    fail(err, { what: `delete “${item.name}”` });
  }
  await refresh();
}

// --- transfers ---

function activeTransfers() {
  return state.transfers.filter((t) => ['queued', 'running', 'paused'].includes(t.state) && !t.stale);
}

function transferOptions(t) {
  return {
    password: state.password,
    codec: state.codec,
    gate: t.gate,
    signal: t.abort.signal,
    onProgress: (done, total) => t.progress(done, total),
    onRetry: () => t.setStatus('Connection trouble, retrying…'),
  };
}

// One row of the transfer list, with its controls.
class Transfer {
  constructor(kind, label, { path = '', size = 0 } = {}) {
    this.kind = kind;
    this.path = path;
    this.size = size;
    this.gate = new Gate();
    this.abort = new AbortController();
    this.done = 0;
    this.total = size;
    this.samples = [];
    this.bar = el('progress', { max: 1, value: 0 });
    this.status = el('span', { className: 'status' });
    this.pauseButton = el('button', { type: 'button', className: 'pause', textContent: 'Pause', onclick: () => this.togglePause() });
    this.cancelButton = el('button', { type: 'button', className: 'cancel', textContent: 'Cancel', onclick: () => this.cancel() });
    this.controls = el('span', { className: 'controls' }, this.pauseButton, this.cancelButton);
    this.row = el('div', { className: 'transfer' },
      el('span', { className: 'label', textContent: `${kind === 'upload' ? '↑' : '↓'} ${label}`, title: path || label }),
      this.controls, this.bar, this.status);
    this.row.dataset.kind = kind;
    this.row.dataset.path = path;
    state.transfers.push(this);
    $('transfers').prepend(this.row);
    $('transfers-panel').hidden = false;
    this.setState('queued', 'Waiting…');
  }

  setState(s, text) {
    this.state = s;
    this.row.dataset.state = s;
    if (text !== undefined) this.setStatus(text);
    const open = ['queued', 'running', 'paused'].includes(s);
    this.pauseButton.hidden = !open || s === 'queued' || this.stale;
    this.pauseButton.textContent = s === 'paused' ? 'Resume' : 'Pause';
    this.cancelButton.hidden = !open;
  }

  setStatus(text) {
    this.status.textContent = this.via ? `${text} · via ${this.via}` : text;
  }

  // Which way the chunks go: 'data channel' or 'HTTP'.
  setVia(via, why = '') {
    this.via = via;
    this.row.dataset.via = via === 'data channel' ? 'datachannel' : 'http';
    if (why) this.row.title = why;
  }

  progress(done, total) {
    this.done = done;
    this.total = total;
    if (this.state === 'queued') this.setState('running');
    const now = performance.now();
    this.samples.push([now, done]);
    while (this.samples.length > 2 && now - this.samples[0][0] > 4000) this.samples.shift();
    this.bar.max = total || 1;
    this.bar.value = total ? done : 0;
    if (this.state !== 'running') return;
    const pct = total ? Math.floor((100 * done) / total) : 100;
    const [t0, d0] = this.samples[0];
    const rate = now > t0 ? ((done - d0) * 1000) / (now - t0) : 0;
    const parts = [`${pct}%`, `${formatSize(done)} of ${formatSize(total)}`];
    if (rate > 0 && now - t0 > 500) {
      parts.push(`${formatSize(rate)}/s`);
      if (done < total) parts.push(`${formatDuration((total - done) / rate)} left`);
    }
    this.setStatus(parts.join(' · '));
  }

  togglePause() {
    if (this.stale) return;
    if (this.state === 'paused') {
      this.gate.resume();
      this.samples = [];
      this.setState('running');
      this.progress(this.done, this.total);
    } else if (this.state === 'running') {
      this.gate.pause();
      this.setState('paused', `Paused at ${this.total ? Math.floor((100 * this.done) / this.total) : 0}%`);
    }
  }

  cancel() {
    if (!['queued', 'running', 'paused'].includes(this.state)) return;
    this.setState('cancelling', 'Cancelling…');
    this.abort.abort();
    this.gate.resume();
    this.onCancel?.();
  }

  finish(text) {
    this.setState('done', text);
    this.bar.value = this.bar.max;
  }

  failed(err, what) {
    if (err?.name === 'AbortError' || this.abort.signal.aborted) {
      this.setState('cancelled', 'Cancelled');
      return;
    }
    console.error(err);
    if (sessionEnded(err)) fail(err);
    this.setState('error', humanError(err, { what }));
  }
}

function clearFinished() {
  state.transfers = state.transfers.filter((t) => {
    const finished = ['done', 'error', 'cancelled'].includes(t.state);
    if (finished) t.row.remove();
    return !finished;
  });
  $('transfers-panel').hidden = state.transfers.length === 0;
}

// A transfer's transport: a data channel to the box when one opens within a
// few seconds, HTTP otherwise, and HTTP for the rest of the transfer when the
// channel fails on the way. The row says which.
async function openTransport(t, kind) {
  const http = kind === 'download' ? httpDownloadTransport(state.api) : httpUploadTransport(state.api);
  try {
    const channel = await openFilesChannel(state.api, { signal: t.abort.signal });
    t.setVia('data channel');
    const make = kind === 'download' ? channelDownloadTransport : channelUploadTransport;
    return make(channel, http, { onFallback: (err) => t.setVia('HTTP', `data channel failed: ${err.message}`) });
  } catch (err) {
    if (t.abort.signal.aborted) throw err;
    t.setVia('HTTP', `no data channel: ${err.message}`);
    return { ...http, close() {} };
  }
}

async function saveStream(t, name, size) {
  const stream = await openSaveStream(name, size);
  t.row.dataset.saving = stream.inMemory ? 'memory' : 'stream';
  return stream;
}

async function download(path) {
  if (needPassword()) return;
  const name = baseName(path);
  const t = new Transfer('download', name, { path });
  t.setState('running', 'Starting…');
  let transport;
  try {
    transport = await openTransport(t, 'download');
    const size = await downloadTo(transport, path, (total) => saveStream(t, name, total),
      { ...transferOptions(t), chunkSize: transport.chunkSize });
    t.finish(`${formatSize(size)} saved to your downloads`);
  } catch (err) {
    t.failed(err, `download “${name}”`);
  } finally {
    transport?.close();
  }
}

async function archive(path) {
  if (needPassword()) return;
  const label = `${folderLabel(path)}.zip`;
  const t = new Transfer('download', label, { path });
  t.setState('running', 'Zipping on the box…');
  let transport;
  try {
    const zip = await archiveFolder(state.api, path, { signal: t.abort.signal });
    transport = await openTransport(t, 'download');
    const size = await downloadTo(transport, zip.path, (total) => saveStream(t, zip.name, total),
      { ...transferOptions(t), chunkSize: transport.chunkSize });
    t.finish(`${formatSize(size)} saved to your downloads`);
  } catch (err) {
    t.failed(err, `zip “${folderLabel(path)}”`);
  } finally {
    transport?.close();
  }
}

// Unfinished uploads are remembered in this browser, so that they can be
// resumed after a reload (the file has to be chosen again: a page cannot
// keep access to it).
function rememberUpload(id, record) {
  const all = loadJSON(UPLOADS_KEY, {});
  all[id] = record;
  localStorage.setItem(UPLOADS_KEY, JSON.stringify(all));
}

function forgetUpload(id) {
  if (!id) return;
  const all = loadJSON(UPLOADS_KEY, {});
  delete all[id];
  localStorage.setItem(UPLOADS_KEY, JSON.stringify(all));
}

const uploadQueue = [];
let uploadsRunning = 0;

function queueUpload(file, path, id = null) {
  const t = new Transfer('upload', baseName(path), { path, size: file.size });
  t.file = file;
  t.id = id;
  t.onCancel = () => {
    const i = uploadQueue.indexOf(t);
    if (i >= 0) {
      uploadQueue.splice(i, 1);
      forgetUpload(t.id);
      t.setState('cancelled', 'Cancelled');
    }
  };
  uploadQueue.push(t);
  pumpUploads();
  return t;
}

function pumpUploads() {
  while (uploadsRunning < UPLOADS_AT_ONCE && uploadQueue.length) {
    const t = uploadQueue.shift();
    uploadsRunning++;
    runUpload(t).finally(() => {
      uploadsRunning--;
      pumpUploads();
    });
  }
}

let refreshSoon = 0;
function refreshLater() {
  clearTimeout(refreshSoon);
  refreshSoon = setTimeout(refresh, 300);
}

async function runUpload(t) {
  t.setState('running', 'Starting…');
  const record = { path: t.path, name: t.file.name, size: t.file.size, modified: t.file.lastModified, box: state.session.box_id };
  let transport;
  try {
    transport = await openTransport(t, 'upload');
    await uploadTo(transport, t.path, t.file, {
      ...transferOptions(t),
      chunkSize: transport.chunkSize,
      id: t.id,
      onCreated: (id) => { t.id = id; rememberUpload(id, record); },
    });
    forgetUpload(t.id);
    t.finish(`${formatSize(t.file.size)} uploaded`);
  } catch (err) {
    forgetUpload(t.id); // the upload was abandoned on the box
    t.failed(err, `upload “${baseName(t.path)}”`);
  } finally {
    transport?.close();
  }
  if (t.path.startsWith(`${state.cwd}/`)) refreshLater();
}

// Shows the uploads this browser left unfinished, each waiting for its file.
function restoreUploads() {
  const all = loadJSON(UPLOADS_KEY, {});
  for (const [id, rec] of Object.entries(all)) {
    if (rec.box !== state.session.box_id) continue;
    const t = new Transfer('upload', rec.name, { path: rec.path, size: rec.size });
    t.id = id;
    t.stale = true;
    t.row.dataset.id = id;
    const input = el('input', { type: 'file', hidden: true });
    const pick = el('button', { type: 'button', className: 'resume', textContent: 'Resume…', onclick: () => input.click() });
    input.addEventListener('change', () => {
      const file = input.files[0];
      input.value = '';
      if (!file) return;
      if (file.size !== rec.size || file.name !== rec.name) {
        t.setStatus(`That is not the same file: choose “${rec.name}” (${formatSize(rec.size)}).`);
        return;
      }
      t.row.remove();
      state.transfers.splice(state.transfers.indexOf(t), 1);
      queueUpload(file, rec.path, id).row.dataset.id = id;
    });
    t.cancel = async () => {
      t.setState('cancelling', 'Cancelling…');
      try {
        await state.api.deleteUpload(id);
      } catch (err) {
        if (!(err instanceof HttpError && err.status === 404)) {
          t.failed(err, 'cancel the upload');
          return;
        }
      }
      forgetUpload(id);
      t.setState('cancelled', 'Cancelled');
      refreshLater();
    };
    t.controls.prepend(pick, input);
    t.setState('paused', `Paused. Choose “${rec.name}” again to resume.`);
    t.pauseButton.hidden = true;
  }
}

// Asks before an upload would replace files already on the box; returns the
// uploads to run.
async function confirmReplacements(uploads) {
  const existing = [];
  const here = new Set(state.items.filter((i) => i.kind === 'file').map((i) => i.name));
  const folders = new Set(state.items.filter((i) => i.kind === 'folder').map((i) => i.name));
  for (const u of uploads) {
    const rel = u.path.slice(state.cwd.length + 1);
    if (!rel.includes('/')) {
      if (here.has(rel)) existing.push(u);
    } else if (folders.has(rel.slice(0, rel.indexOf('/')))) {
      try {
        await state.api.fileSize(u.path);
        existing.push(u);
      } catch { /* not there (or not a file): nothing to replace */ }
    }
  }
  const skip = new Set();
  let answerAll = null;
  for (let i = 0; i < existing.length; i++) {
    const u = existing[i];
    let replace = answerAll;
    if (replace === null) {
      const left = existing.length - i;
      const answer = await ask({
        title: `Replace “${baseName(u.path)}”?`,
        text: `A file with this name is already in ${folderLabel(u.path.slice(0, u.path.lastIndexOf('/')))}. Replacing it overwrites its contents.`,
        ok: 'Replace', danger: true,
        all: left > 1 ? `Do the same for the ${left - 1} other file${left > 2 ? 's' : ''}` : null,
      });
      replace = answer.ok;
      if (answer.all) answerAll = replace;
    }
    if (!replace) skip.add(u);
  }
  return uploads.filter((u) => !skip.has(u));
}

// Uploads files into the current folder; `entries` are { file, rel } with
// rel the path below it ("a.txt", "album/b.jpg"); `folders` are folders to
// create even if empty.
async function startUploads(entries, folders = []) {
  if (needPassword()) return;
  const dir = state.cwd;
  for (const rel of folders) {
    await state.api.createFolder(joinPath(dir, rel)).catch(() => {}); // there already, most likely
  }
  const uploads = entries.map(({ file, rel }) => ({ file, path: rel.split('/').reduce(joinPath, dir) }));
  const chosen = await confirmReplacements(uploads);
  for (const u of chosen) queueUpload(u.file, u.path);
  if (folders.length) refreshLater();
}

function filesFromInput(input) {
  const entries = Array.from(input.files, (file) => ({ file, rel: file.webkitRelativePath || file.name }));
  input.value = '';
  return entries;
}

// Walks what was dropped: files, and folders with everything in them.
async function droppedEntries(dataTransfer) {
  const entries = [];
  const folders = [];
  const roots = Array.from(dataTransfer.items || [])
    .filter((item) => item.kind === 'file')
    .map((item) => item.webkitGetAsEntry?.() || null);
  if (roots.length === 0 || roots.some((r) => r === null)) {
    // No entries to walk (some browsers, synthetic drops): plain files only.
    return { entries: Array.from(dataTransfer.files, (file) => ({ file, rel: file.name })), folders };
  }
  const fileOf = (entry) => new Promise((resolve, reject) => entry.file(resolve, reject));
  const readAll = async (dirEntry) => {
    const reader = dirEntry.createReader();
    const all = [];
    for (;;) {
      const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
      if (!batch.length) return all;
      all.push(...batch);
    }
  };
  const walk = async (entry, prefix) => {
    const rel = prefix ? `${prefix}/${entry.name}` : entry.name;
    if (entry.isFile) entries.push({ file: await fileOf(entry), rel });
    else if (entry.isDirectory) {
      folders.push(rel);
      for (const child of await readAll(entry)) await walk(child, rel);
    }
  };
  for (const root of roots) await walk(root, '');
  return { entries, folders };
}

function setUpDropping() {
  const zone = $('browser');
  let depth = 0;
  const hasFiles = (e) => Array.from(e.dataTransfer?.types || []).includes('Files');
  zone.addEventListener('dragenter', (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    depth++;
    $('drop').hidden = false;
  });
  zone.addEventListener('dragover', (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'copy';
  });
  zone.addEventListener('dragleave', () => {
    if (--depth <= 0) { depth = 0; $('drop').hidden = true; }
  });
  zone.addEventListener('drop', async (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    depth = 0;
    $('drop').hidden = true;
    try {
      const { entries, folders } = await droppedEntries(e.dataTransfer);
      await startUploads(entries, folders);
    } catch (err) {
      fail(err, { what: 'read what was dropped' });
    }
  });
}

// --- keyboard ---

function onListKey(event) {
  const row = event.target.closest?.('tr[data-name]');
  if (!row) return;
  const item = state.items.find((i) => i.name === row.dataset.name);
  if (!item) return;
  const path = joinPath(state.cwd, item.name);
  if (event.key === 'Enter') {
    event.preventDefault();
    if (item.kind === 'folder') go(path);
    else if (mediaUi) mediaUi.open(item);
    else download(path);
  } else if (event.key === 'Delete') {
    event.preventDefault();
    remove(item, path);
  } else if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
    event.preventDefault();
    (event.key === 'ArrowDown' ? row.nextElementSibling : row.previousElementSibling)?.focus();
  } else if (event.key === 'Backspace' && state.cwd !== ROOT) {
    event.preventDefault();
    go(state.cwd.slice(0, state.cwd.lastIndexOf('/')));
  }
}

// --- start ---

function startCodec() {
  try {
    const workers = Math.min(4, Math.max(2, navigator.hardwareConcurrency || 2));
    return new WorkerCodec(() => new Worker(new URL('./codec-worker.js', import.meta.url), { type: 'module' }), workers);
  } catch (err) {
    console.warn('no workers, coding chunks on the page:', err);
    return inlineCodec;
  }
}

let mediaUi = null; // the gallery, the viewer and the player
let wired = false;
function wirePage() {
  if (wired) return;
  wired = true;
  mediaUi = mountMedia({
    api: () => state.api,
    codec: () => state.codec,
    password: () => state.password,
    locked: () => state.passwordRequired && !state.unlocked,
    needPassword,
    joinPath,
    formatSize,
    download,
    go,
    listing: $('listing'),
    toolbar: document.querySelector('#browser .toolbar'),
  });
  $('sign-out').addEventListener('click', signOut);
  $('unlock-form').addEventListener('submit', unlock);
  $('new-folder').addEventListener('click', createFolder);
  $('refresh').addEventListener('click', refresh);
  $('archive-cwd').addEventListener('click', () => archive(state.cwd));
  $('clear-finished').addEventListener('click', clearFinished);
  for (const id of ['upload-input', 'upload-folder-input']) {
    $(id).addEventListener('change', (e) => {
      const entries = filesFromInput(e.target);
      const folders = [...new Set(entries.map((x) => x.rel).filter((r) => r.includes('/')).map((r) => r.slice(0, r.lastIndexOf('/'))))];
      startUploads(entries, folders).catch((err) => fail(err, { what: 'start the upload' }));
    });
  }
  for (const b of document.querySelectorAll('th button.sort')) {
    b.addEventListener('click', () => {
      state.sort = { key: b.dataset.key, dir: state.sort.key === b.dataset.key ? -state.sort.dir : 1 };
      renderListing();
    });
  }
  $('entries').addEventListener('keydown', onListKey);
  $('entries').addEventListener('dblclick', (e) => {
    const row = e.target.closest('tr[data-name]');
    if (row?.dataset.kind === 'folder') go(joinPath(state.cwd, row.dataset.name));
  });
  window.addEventListener('hashchange', () => { if (state.api) refresh(); });
  window.addEventListener('beforeunload', (e) => {
    if (activeTransfers().length) {
      e.preventDefault();
      e.returnValue = '';
    }
  });
  setUpDropping();
}

async function openBox(session) {
  state.session = session;
  state.api = new BoxApi(session.box_url, session.api_token);
  document.body.dataset.page = 'box';
  $('who').textContent = `Box ${session.box_id.slice(0, 8)}`;
  $('who').title = `Box ${session.box_id}`;
  $('sign-out').hidden = false;
  $('signin').hidden = true;
  $('browser').hidden = false;
  wirePage();
  prepareSaving();
  restoreUploads();
  try {
    state.passwordRequired = await state.api.passwordRequired(ROOT);
  } catch (err) {
    fail(err, { what: 'reach the box' });
  }
  $('unlock').hidden = !state.passwordRequired || state.unlocked;
  await refresh();
  document.body.dataset.ready = '1';
}

async function main() {
  $('message-close').addEventListener('click', () => { $('message').hidden = true; });
  $('signin-form').addEventListener('submit', passwordSignIn);
  // Signing out in one tab signs out the others.
  window.addEventListener('storage', (e) => {
    if (e.key === SESSION_KEY && !e.newValue && state.session) endSession('You signed out in another tab.');
  });
  state.codec = startCodec();
  let start;
  try {
    start = await sessionAtStart();
  } catch (err) {
    console.error(err);
    start = { session: loadJSON(SESSION_KEY, null), note: 'Signing in by the link failed: the sign-in service cannot be reached.' };
  }
  if (!start.session) {
    showSignIn(start.note || '');
    return;
  }
  if (start.note) show(start.note);
  await openBox(start.session);
}

main();
