// The page's entry: wires the DOM to the parts of the page (listing.js,
// transfers-view.js, signin.js, dialogs.js) and opens the box. No protocol
// logic lives here.

import { BoxApi, ROOT, joinPath } from './api.js';
import { WorkerCodec, inlineCodec } from './codec.js';
import {
  createFolder, go, listingHooks, refresh, renderListing, setUpListing,
} from './listing.js';
import { mountMedia } from './media-page.js';
import { t, translatePage } from './i18n.js';
import { $, fail, formatSize, show, state } from './page.js';
import { prepareSaving } from './save.js';
import {
  heldSession, listenToTabs, passwordSignIn, watched, sessionAtStart, showSignIn, signOut, unlock,
} from './signin.js';
import {
  activeTransfers, archive, clearFinished, download, filesFromInput, restoreUploads, setUpDropping, startUploads,
} from './transfers-view.js';

function startCodec() {
  try {
    const workers = Math.min(4, Math.max(2, navigator.hardwareConcurrency || 2));
    return new WorkerCodec(() => new Worker(new URL('./codec-worker.js', import.meta.url), { type: 'module' }), workers);
  } catch (err) {
    console.warn('no workers, coding chunks on the page:', err);
    return inlineCodec;
  }
}

let wired = false;
function wirePage() {
  if (wired) return;
  wired = true;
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
      startUploads(entries, folders).catch((err) => fail(err, { what: t('start the upload') }));
    });
  }
  setUpListing();
  // The grid view, the viewer and the player.
  const media = mountMedia({
    api: () => state.api,
    codec: () => state.codec,
    password: () => state.password,
    locked: () => state.passwordRequired && !state.unlocked,
    joinPath,
    formatSize,
    download,
    go,
    listing: $('listing'),
    toolbar: document.querySelector('#browser .toolbar'),
  });
  listingHooks.listed = media.listed;
  listingHooks.open = media.open;
  // Once the disk password is accepted (the card hides), thumbnails can be read.
  new MutationObserver(() => { if (state.unlocked && state.api) renderListing(); })
    .observe($('unlock'), { attributes: true, attributeFilter: ['hidden'] });
  window.addEventListener('hashchange', () => { if (state.api) refresh(); });
  window.addEventListener('beforeunload', (e) => {
    if (activeTransfers().length) {
      e.preventDefault();
      e.returnValue = '';
    }
  });
  setUpDropping();
}

export async function openBox(session) {
  state.session = session;
  state.api = new BoxApi(session.box_url, session.api_token);
  document.body.dataset.page = 'box';
  $('who').textContent = t('Box {id}', { id: session.box_id.slice(0, 8) });
  $('who').title = t('Box {id}', { id: session.box_id });
  $('sign-out').hidden = false;
  $('signin').hidden = true;
  $('browser').hidden = false;
  wirePage();
  prepareSaving();
  restoreUploads();
  try {
    state.passwordRequired = await watched(state.api.passwordRequired(ROOT));
  } catch (err) {
    fail(err, { what: t('reach the box') });
  }
  if (state.session !== session) return; // the box turned out to be gone
  $('unlock').hidden = !state.passwordRequired || state.unlocked;
  await refresh();
  document.body.dataset.ready = '1';
}

async function main() {
  translatePage();
  $('message-close').addEventListener('click', () => { $('message').hidden = true; });
  $('signin-form').addEventListener('submit', passwordSignIn);
  listenToTabs();
  state.codec = startCodec();
  let start;
  try {
    start = await sessionAtStart();
  } catch (err) {
    console.error(err);
    start = { session: heldSession(), note: t('Signing in by the link failed: the sign-in service cannot be reached.') };
  }
  if (!start.session) {
    showSignIn(start.note || '');
    return;
  }
  if (start.note) show(start.note);
  await openBox(start.session);
}

main();
