// The transfers: the rows of the transfer list, downloads and folder zips,
// the upload queue (with resuming after a reload), and what starts uploads
// (the pickers and dropping files on the page).

import { HttpError, joinPath } from './api.js';
import {
  CHANNEL_CHUNK_SIZE, channelDownloadTransport, channelUploadTransport, direct, directFailed, tryDirect,
  openFilesChannel,
} from './channel.js';
import { ask } from './dialogs.js';
import { t as tr } from './i18n.js';
import { refreshLater } from './listing.js';
import {
  $, baseName, el, fail, folderLabel, formatDuration, formatSize, humanError, nameNode, nameText, parentOf, sessionEnded, state,
} from './page.js';
import { openSaveStream } from './save.js';
import { boxUnreachable, loadJSON, needPassword } from './signin.js';
import {
  DEFAULT_CHUNK_SIZE, Gate, archiveFolder, downloadTo, isTransient, httpDownloadTransport, httpUploadTransport, uploadTo,
} from './transfer.js';

const UPLOADS_KEY = 'tessora.uploads'; // unfinished uploads, by upload id
const UPLOADS_AT_ONCE = 2;

// The states of a transfer row (its data-state): open ones still move or
// may move again, the others are final.
export const TRANSFER_STATES = Object.freeze({
  queued: 'open', running: 'open', retrying: 'open', paused: 'open', cancelling: 'ending',
  done: 'final', error: 'final', cancelled: 'final',
});
const isOpen = (s) => TRANSFER_STATES[s] === 'open';
const isFinal = (s) => TRANSFER_STATES[s] === 'final';

export function activeTransfers() {
  return state.transfers.filter((t) => isOpen(t.state) && !t.stale);
}

function transferOptions(t) {
  return {
    password: state.password,
    codec: state.codec,
    gate: t.gate,
    signal: t.abort.signal,
    onProgress: (done, total) => t.progress(done, total),
    onRetry: () => t.retrying(),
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
    this.pauseButton = el('button', { type: 'button', className: 'pause', textContent: tr('Pause'), onclick: () => this.togglePause() });
    this.cancelButton = el('button', { type: 'button', className: 'cancel', textContent: tr('Cancel'), onclick: () => this.cancel() });
    this.controls = el('span', { className: 'controls' }, this.pauseButton, this.cancelButton);
    this.row = el('div', { className: 'transfer' },
      el('span', { className: 'label', title: nameText(path || label) }, `${kind === 'upload' ? '↑' : '↓'} `, nameNode(label)),
      this.controls, this.bar, this.status);
    this.row.dataset.kind = kind;
    this.row.dataset.path = path;
    state.transfers.push(this);
    $('transfers').prepend(this.row);
    $('transfers-panel').hidden = false;
    this.setState('queued', tr('Waiting…'));
  }

  setState(s, text) {
    this.state = s;
    this.row.dataset.state = s;
    if (text !== undefined) this.setStatus(text);
    const open = isOpen(s);
    this.pauseButton.hidden = !open || s === 'queued' || this.stale;
    this.pauseButton.textContent = s === 'paused' ? tr('Resume') : tr('Pause');
    this.cancelButton.hidden = !open;
  }

  setStatus(text) {
    this.status.textContent = this.via ? `${text} · ${this.via === 'HTTP' ? tr('via HTTP') : tr('via data channel')}` : text;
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
    if (this.state === 'queued' || this.state === 'retrying') this.setState('running');
    const now = performance.now();
    this.samples.push([now, done]);
    while (this.samples.length > 2 && now - this.samples[0][0] > 4000) this.samples.shift();
    this.bar.max = total || 1;
    this.bar.value = total ? done : 0;
    if (this.state !== 'running') return;
    const pct = total ? Math.floor((100 * done) / total) : 100;
    const [t0, d0] = this.samples[0];
    const rate = now > t0 ? ((done - d0) * 1000) / (now - t0) : 0;
    const parts = [`${pct}%`, tr('{done} of {total}', { done: formatSize(done), total: formatSize(total) })];
    if (rate > 0 && now - t0 > 500) {
      parts.push(tr('{size}/s', { size: formatSize(rate) }));
      if (done < total) parts.push(tr('{time} left', { time: formatDuration((total - done) / rate) }));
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
    } else if (this.state === 'running' || this.state === 'retrying') {
      this.gate.pause();
      this.setState('paused', tr('Paused at {pct}%', { pct: this.total ? Math.floor((100 * this.done) / this.total) : 0 }));
    }
  }

  cancel() {
    if (!isOpen(this.state)) return;
    this.setState('cancelling', tr('Cancelling…'));
    this.abort.abort();
    this.gate.resume();
    this.onCancel?.();
  }

  finish(text) {
    this.setState('done', text);
    this.bar.value = this.bar.max;
  }

  // The connection broke or stalled; the transfer tries again.
  retrying() {
    if (this.state === 'running') this.setState('retrying', tr('Connection lost, retrying…'));
    boxUnreachable();
  }

  // Ends the transfer at once with a message of its own (its box is gone).
  endWith(text) {
    this.endedWith = text;
    this.abort.abort();
    this.gate.resume();
    this.setState('error', text);
  }

  failed(err, what) {
    if (this.endedWith) return;
    if (err?.name === 'AbortError' || this.abort.signal.aborted) {
      this.setState('cancelled', tr('Cancelled'));
      return;
    }
    console.error(err);
    if (sessionEnded(err)) fail(err);
    if (isTransient(err)) {
      this.setState('error', tr('The connection to the box was lost and did not come back, so the transfer stopped at {pct}%. '
        + 'Check that the Tessora app is running on the computer, then try again.', { pct: this.total ? Math.floor((100 * this.done) / this.total) : 0 }));
      return;
    }
    this.setState('error', humanError(err, { what }));
  }
}

export function clearFinished() {
  state.transfers = state.transfers.filter((t) => {
    const finished = isFinal(t.state);
    if (finished) t.row.remove();
    return !finished;
  });
  $('transfers-panel').hidden = state.transfers.length === 0;
}

// A transfer's transport. Chunks go over HTTP through the tunnel at once; a
// data channel to the box is opened beside them, and once it is open the
// chunks that follow take it (and go back to HTTP for good if it fails on
// the way or is far slower than the tunnel was). The row says which way the
// chunks go.
function openTransport(t, kind) {
  const http = kind === 'download' ? httpDownloadTransport(state.api) : httpUploadTransport(state.api);
  const make = kind === 'download' ? channelDownloadTransport : channelUploadTransport;
  let current = http;
  let channel = null;
  let closed = false;
  // The tunnel's pace in this transfer, to tell a slow channel: the bytes of
  // its chunks over the time any of them was on the way (a download has
  // several at once).
  const tunnel = { bytes: 0, ms: 0, busy: 0, since: 0 };
  const tunnelMs = (bytes) => {
    const ms = tunnel.ms + (tunnel.busy ? Date.now() - tunnel.since : 0);
    return tunnel.bytes ? (bytes * ms) / tunnel.bytes : 0;
  };
  const onFallback = (err) => {
    t.setVia('HTTP', `data channel failed: ${err.message}`);
    // A path this slow stays slow for the visit: later transfers keep to HTTP.
    if (err.code === 'slow') directFailed(err.message);
  };
  t.setVia('HTTP', direct.state === 'failed' ? `no data channel: ${direct.why}` : '');
  const connect = async () => {
    while (direct.state === 'trying') await new Promise((resolve) => direct.waiters.push(resolve));
    if (direct.state === 'failed' || closed) return;
    try {
      // A try cancelled with its transfer tells nothing about the path.
      const cancelled = () => t.abort.signal.aborted;
      const opened = await tryDirect(() => openFilesChannel(state.api, { signal: t.abort.signal }), cancelled);
      if (closed) { opened.close(); return; }
      channel = opened;
      current = make(channel, http, { onFallback, tunnelMs });
      t.setVia('data channel');
    } catch (err) {
      if (!closed) t.setVia('HTTP', `no data channel: ${err.message}`);
    }
  };
  // Negotiation starts once the first chunk is in, or after a second: a small
  // file is done before it would begin.
  let started = false;
  const start = () => { if (!started && !closed) { started = true; connect(); } };
  const early = setTimeout(start, 1000);
  const pick = (name) => (...args) => current[name](...args);
  // Chunk calls: timed while they go through the tunnel, and the first one
  // done starts the channel.
  const thenStart = (name, bytesOf) => async (...args) => {
    const way = current;
    if (way !== http) return way[name](...args).finally(start);
    if (tunnel.busy++ === 0) tunnel.since = Date.now();
    try {
      const result = await way[name](...args);
      tunnel.bytes += bytesOf(...args);
      start();
      return result;
    } finally {
      if (--tunnel.busy === 0) tunnel.ms += Date.now() - tunnel.since;
    }
  };
  return {
    chunkSize: Math.min(CHANNEL_CHUNK_SIZE, DEFAULT_CHUNK_SIZE), // either way may take each chunk
    size: pick('size'),
    chunk: thenStart('chunk', (path, from, to) => to - from),
    create: pick('create'),
    offset: pick('offset'),
    append: thenStart('append', (id, offset, body) => body.length ?? body.size),
    abandon: pick('abandon'),
    close() {
      closed = true;
      clearTimeout(early);
      channel?.close();
    },
  };
}

async function saveStream(t, name, size) {
  const stream = await openSaveStream(name, size);
  t.row.dataset.saving = stream.inMemory ? 'memory' : 'stream';
  return stream;
}

export async function download(path) {
  if (needPassword()) return;
  const name = baseName(path);
  const t = new Transfer('download', name, { path });
  t.setState('running', tr('Starting…'));
  let transport;
  try {
    transport = openTransport(t, 'download');
    const size = await downloadTo(transport, path, (total) => saveStream(t, name, total),
      { ...transferOptions(t), chunkSize: transport.chunkSize });
    t.finish(tr('{size} saved to your downloads', { size: formatSize(size) }));
  } catch (err) {
    t.failed(err, tr('download “{name}”', { name: nameText(name) }));
  } finally {
    transport?.close();
  }
}

export async function archive(path) {
  if (needPassword()) return;
  const label = `${folderLabel(path)}.zip`;
  const t = new Transfer('download', label, { path });
  t.setState('running', tr('Zipping on the box…'));
  let transport;
  try {
    const zip = await archiveFolder(state.api, path, { signal: t.abort.signal });
    transport = openTransport(t, 'download');
    const size = await downloadTo(transport, zip.path, (total) => saveStream(t, zip.name, total),
      { ...transferOptions(t), chunkSize: transport.chunkSize });
    t.finish(tr('{size} saved to your downloads', { size: formatSize(size) }));
  } catch (err) {
    t.failed(err, tr('zip “{name}”', { name: nameText(folderLabel(path)) }));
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

// True while an upload to `path` is unfinished: running here, or left from
// before a reload. The box holds its part under the final name meanwhile.
export function unfinishedUpload(path) {
  if (state.transfers.some((t) => t.kind === 'upload' && t.path === path && !isFinal(t.state))) return true;
  const box = state.session?.box_id;
  return Object.values(loadJSON(UPLOADS_KEY, {})).some((rec) => rec.path === path && rec.box === box);
}

const uploadQueue = [];
let uploadsRunning = 0;

function queueUpload(file, path, id = null) {
  // A fresh upload to the path of one left from before a reload replaces it.
  for (const old of state.transfers.filter((x) => x.stale && x.path === path && !isFinal(x.state))) {
    if (id !== old.id) old.cancel();
  }
  const t = new Transfer('upload', baseName(path), { path, size: file.size });
  t.file = file;
  t.id = id;
  t.onCancel = () => {
    const i = uploadQueue.indexOf(t);
    if (i >= 0) {
      uploadQueue.splice(i, 1);
      forgetUpload(t.id);
      t.setState('cancelled', tr('Cancelled'));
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

async function runUpload(t) {
  t.setState('running', tr('Starting…'));
  const record = { path: t.path, name: t.file.name, size: t.file.size, modified: t.file.lastModified, box: state.session.box_id };
  let transport;
  try {
    transport = openTransport(t, 'upload');
    await uploadTo(transport, t.path, t.file, {
      ...transferOptions(t),
      chunkSize: transport.chunkSize,
      id: t.id,
      onCreated: (id) => { t.id = id; rememberUpload(id, record); },
    });
    forgetUpload(t.id);
    t.finish(tr('{size} uploaded', { size: formatSize(t.file.size) }));
  } catch (err) {
    forgetUpload(t.id); // the upload was abandoned on the box
    t.failed(err, tr('upload “{name}”', { name: nameText(baseName(t.path)) }));
  } finally {
    transport?.close();
  }
  if (t.path.startsWith(`${state.cwd}/`)) refreshLater();
}

// Shows the uploads this browser left unfinished, each waiting for its file.
export function restoreUploads() {
  const all = loadJSON(UPLOADS_KEY, {});
  for (const [id, rec] of Object.entries(all)) {
    // Shown once, also when the box is opened again in this visit.
    if (rec.box !== state.session.box_id || state.transfers.some((x) => x.id === id)) continue;
    const t = new Transfer('upload', rec.name, { path: rec.path, size: rec.size });
    t.id = id;
    t.stale = true;
    t.row.dataset.id = id;
    const input = el('input', { type: 'file', hidden: true });
    const pick = el('button', { type: 'button', className: 'resume', textContent: tr('Resume…'), onclick: () => input.click() });
    input.addEventListener('change', () => {
      const file = input.files[0];
      input.value = '';
      if (!file) return;
      if (file.size !== rec.size || file.name !== rec.name) {
        t.setStatus(tr('That is not the same file: choose “{name}” ({size}).', { name: nameText(rec.name), size: formatSize(rec.size) }));
        return;
      }
      t.row.remove();
      state.transfers.splice(state.transfers.indexOf(t), 1);
      t.stale = false;
      queueUpload(file, rec.path, id).row.dataset.id = id;
    });
    t.cancel = async () => {
      t.setState('cancelling', tr('Cancelling…'));
      try {
        await state.api.deleteUpload(id);
      } catch (err) {
        if (!(err instanceof HttpError && err.status === 404)) {
          t.failed(err, tr('cancel the upload'));
          return;
        }
      }
      forgetUpload(id);
      t.setState('cancelled', tr('Cancelled'));
      refreshLater();
    };
    t.controls.prepend(pick, input);
    t.setState('paused', tr('Paused. Choose “{name}” again to resume.', { name: nameText(rec.name) }));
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
        title: tr('Replace “{name}”?', { name: nameText(baseName(u.path)) }),
        text: tr('A file with this name is already in {folder}. Replacing it overwrites its contents.', { folder: nameText(folderLabel(parentOf(u.path))) }),
        ok: tr('Replace'), danger: true,
        all: left > 1 ? tr('Do the same for the other files ({count})', { count: left - 1 }) : null,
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
export async function startUploads(entries, folders = []) {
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

export function filesFromInput(input) {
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

export function setUpDropping() {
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
      fail(err, { what: tr('read what was dropped') });
    }
  });
}
