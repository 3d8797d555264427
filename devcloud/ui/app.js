// The page: wires the DOM to session.js, api.js and transfer.js and shows what
// they report. No protocol logic lives here.

import { BoxApi, ROOT, joinPath, parentPath } from './api.js';
import { sha256Hex } from './codec.js';
import { exchangeOneTimeToken, homeAddress, isSignInPath, tokenFromFragment } from './session.js';
import { downloadFile, downloadFolderArchive, uploadFile, waitForTask } from './transfer.js';

const SESSION_KEY = 'tessora.session';
const $ = (id) => document.getElementById(id);

const state = {
  api: null,
  cwd: ROOT,
  passwordRequired: false,
  password: '', // held in memory only; checked with the box before use
  unlocked: false,
};

function show(text, isError = false) {
  const el = $('message');
  el.textContent = text;
  el.className = isError ? 'error' : '';
  el.hidden = !text;
}

function fail(err) {
  console.error(err);
  show(err.message || String(err), true);
}

function formatSize(n) {
  if (n < 0) return '';
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  return `${i ? n.toFixed(1) : n} ${units[i]}`;
}

function el(tag, props = {}, ...children) {
  const node = Object.assign(document.createElement(tag), props);
  node.append(...children);
  return node;
}

// --- sign-in ---

function loadSession() {
  try {
    return JSON.parse(sessionStorage.getItem(SESSION_KEY) || 'null');
  } catch {
    return null;
  }
}

async function signIn() {
  if (isSignInPath(location.pathname)) {
    const token = tokenFromFragment(location.hash);
    // Drop the one-time token from the address bar and history at once.
    history.replaceState(null, '', homeAddress(location.href));
    if (token) {
      show('Signing in…');
      const configUrl = new URL('config.json', document.baseURI).toString();
      const session = await exchangeOneTimeToken(token, { configUrl });
      sessionStorage.setItem(SESSION_KEY, JSON.stringify(session));
      show('');
      return session;
    }
  }
  return loadSession();
}

function signOut() {
  sessionStorage.removeItem(SESSION_KEY);
  location.reload();
}

// --- disk password ---

async function unlock(event) {
  event.preventDefault();
  const password = $('password').value;
  try {
    if (!(await state.api.checkPassword(password, ROOT))) {
      show('Wrong disk password.', true);
      return;
    }
    state.password = password;
    state.unlocked = true;
    $('password').value = '';
    $('unlock').hidden = true;
    show('Disk unlocked.');
  } catch (err) {
    fail(err);
  }
}

function needPassword() {
  if (state.passwordRequired && !state.unlocked) {
    show('Enter the disk password first.', true);
    return true;
  }
  return false;
}

// --- transfers ---

function transferRow(label) {
  const bar = el('progress', { max: 1, value: 0 });
  const status = el('span', { className: 'state', textContent: 'starting…' });
  const row = el('div', { className: 'transfer' }, el('span', { textContent: label }), bar, status);
  row.dataset.state = 'running';
  $('transfers').prepend(row);
  const started = performance.now();
  return {
    row,
    progress(done, total) {
      bar.max = total || 1;
      bar.value = total ? done : 1;
      const secs = (performance.now() - started) / 1000;
      const rate = secs > 0 ? `, ${formatSize(done / secs)}/s` : '';
      status.textContent = `${formatSize(done)} of ${formatSize(total)}${rate}`;
    },
    retry(err) {
      status.textContent = `connection trouble (${err.message}), retrying…`;
    },
    finish(text, extra) {
      row.dataset.state = 'done';
      status.textContent = text;
      if (extra) status.append(' ', extra);
    },
    error(err) {
      row.dataset.state = 'error';
      status.textContent = `failed: ${err.message}`;
    },
  };
}

function transferOptions(t) {
  return {
    password: state.password,
    onProgress: (done, total) => t.progress(done, total),
    onRetry: (err) => t.retry(err),
  };
}

// Offers a downloaded blob to the user and shows its SHA-256.
async function save(t, name, blob) {
  const url = URL.createObjectURL(blob);
  const link = el('a', { href: url, download: name, textContent: `Save ${name}` });
  const digest = await sha256Hex(new Uint8Array(await blob.arrayBuffer()));
  t.row.dataset.sha256 = digest;
  t.row.dataset.size = String(blob.size);
  t.finish(`${formatSize(blob.size)}, SHA-256 ${digest}`, link);
  link.click();
}

async function download(path) {
  if (needPassword()) return;
  const name = path.slice(path.lastIndexOf('/') + 1);
  const t = transferRow(`Download ${path}`);
  try {
    await save(t, name, await downloadFile(state.api, path, transferOptions(t)));
  } catch (err) {
    t.error(err);
  }
}

async function archive(path) {
  if (needPassword()) return;
  const t = transferRow(`Zip ${path}`);
  try {
    const { name, blob } = await downloadFolderArchive(state.api, path, transferOptions(t));
    await save(t, name, blob);
  } catch (err) {
    t.error(err);
  }
}

async function upload(event) {
  event.preventDefault();
  if (needPassword()) return;
  const files = Array.from($('upload-input').files);
  $('upload-input').value = '';
  const dir = state.cwd;
  for (const file of files) {
    const path = joinPath(dir, file.name);
    const t = transferRow(`Upload ${path}`);
    try {
      await uploadFile(state.api, path, file, transferOptions(t));
      t.finish(`${formatSize(file.size)} uploaded`);
    } catch (err) {
      t.error(err);
    }
  }
  await refresh();
}

async function createFile(event) {
  event.preventDefault();
  if (needPassword()) return;
  const path = joinPath(state.cwd, $('new-file-name').value.trim());
  try {
    await uploadFile(state.api, path, new Uint8Array(0), { password: state.password });
    $('new-file-name').value = '';
    await refresh();
  } catch (err) {
    fail(err);
  }
}

// --- folders ---

async function createFolder(event) {
  event.preventDefault();
  try {
    await state.api.createFolder(joinPath(state.cwd, $('new-folder-name').value.trim()));
    $('new-folder-name').value = '';
    await refresh();
  } catch (err) {
    fail(err);
  }
}

async function remove(item, path) {
  try {
    const id = item.kind === 'folder' ? await state.api.deleteFolder(path) : await state.api.deleteFile(path);
    await waitForTask(state.api, id);
    show(`Deleted ${path}.`);
  } catch (err) {
    fail(err);
  }
  await refresh();
}

// Deleting takes two clicks, so that a stray click removes nothing.
function deleteButton(item, path) {
  const button = el('button', { className: 'link', textContent: 'Delete' });
  button.addEventListener('click', () => {
    if (button.dataset.armed) {
      button.disabled = true;
      remove(item, path);
    } else {
      button.dataset.armed = '1';
      button.textContent = 'Confirm delete';
    }
  });
  return button;
}

function entryRow(item) {
  const path = joinPath(state.cwd, item.name);
  const isFolder = item.kind === 'folder';
  const name = isFolder
    ? el('button', { className: 'link', textContent: `${item.name}/`, onclick: () => go(path) })
    : el('span', { textContent: item.name });
  const actions = el('td');
  actions.append(isFolder
    ? el('button', { className: 'link', textContent: 'Zip', onclick: () => archive(path) })
    : el('button', { className: 'link', textContent: 'Download', onclick: () => download(path) }));
  actions.append(' ', deleteButton(item, path));
  const row = el('tr', {}, el('td', {}, name), el('td', { className: 'size', textContent: formatSize(item.size) }), actions);
  row.dataset.name = item.name;
  row.dataset.kind = item.kind;
  return row;
}

async function refresh() {
  try {
    const items = await state.api.listFolder(state.cwd);
    $('cwd').textContent = state.cwd;
    $('up').disabled = state.cwd === ROOT;
    $('entries').replaceChildren(...items.map(entryRow));
  } catch (err) {
    fail(err);
  }
}

function go(path) {
  state.cwd = path;
  return refresh();
}

// --- start ---

async function main() {
  let session;
  try {
    session = await signIn();
  } catch (err) {
    fail(err);
    return;
  }
  if (!session) {
    show('Not signed in. Open the sign-in link from the Tessora desktop app.');
    return;
  }
  state.api = new BoxApi(session.box_url, session.api_token);
  $('who').textContent = `Box ${session.box_id}`;
  $('sign-out').hidden = false;
  $('sign-out').addEventListener('click', signOut);
  $('unlock-form').addEventListener('submit', unlock);
  $('new-folder-form').addEventListener('submit', createFolder);
  $('new-file-form').addEventListener('submit', createFile);
  $('upload-form').addEventListener('submit', upload);
  $('up').addEventListener('click', () => go(parentPath(state.cwd)));
  $('refresh').addEventListener('click', refresh);
  $('archive-cwd').addEventListener('click', () => archive(state.cwd));
  $('browser').hidden = false;

  try {
    state.passwordRequired = await state.api.passwordRequired(ROOT);
  } catch (err) {
    fail(err);
  }
  $('unlock').hidden = !state.passwordRequired;
  document.body.dataset.ready = '1';
  await refresh();
}

main();
